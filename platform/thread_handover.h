// Hand-overs between threads that go through a library built without
// ThreadSanitizer (gRPC's completion queues, Qt's event queue). The ordering
// is real, but the sanitizer cannot see the library's own synchronisation:
// the side that hands data over calls HandOver(key) before passing it to the
// library, the side that receives it calls TakeOver(key) first. Outside a
// ThreadSanitizer build both do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
// The sanitizer's headers, which a library may include first, declare some of
// them too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wredundant-decls"
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#pragma GCC diagnostic pop
#endif

namespace platform {

inline void HandOver([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void TakeOver([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(key));
#endif
}

// While one lives, the writes of this thread are not recorded. Only for a
// library's inline code setting up state that from then on only the
// library's own threads touch, synchronised inside the library where the
// sanitizer cannot see it, and that no callback of ours reads before a
// TakeOver.
class UnrecordedWrites {
public:
    UnrecordedWrites() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~UnrecordedWrites() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
    }
    UnrecordedWrites(const UnrecordedWrites&) = delete;
    UnrecordedWrites& operator=(const UnrecordedWrites&) = delete;
};

}  // namespace platform
