// Hand-overs between threads that go through a library built without
// ThreadSanitizer (gRPC's completion queues, Qt's event queue). The ordering
// is real, but the sanitizer cannot see the library's own synchronisation:
// the side that hands data over calls HandOver(key) before passing it to the
// library, the side that receives it calls TakeOver(key) first. Outside a
// ThreadSanitizer build both do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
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

}  // namespace platform
