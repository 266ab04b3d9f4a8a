// What the library hands to its callers lives in malloc'ed memory, so that
// quorvel_free (free) and freeQuorvelAttributes release it whatever allocator
// the caller's own code uses. The helpers throw std::bad_alloc; the C
// boundary turns that into QUORVEL_OUT_OF_MEMORY.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct AttributesDeleter {
    void operator()(QuorvelAttributes* p) const { freeQuorvelAttributes(p); }
};
using AttributesPtr = std::unique_ptr<QuorvelAttributes, AttributesDeleter>;

// A terminated copy of text.
MallocPtr<char> DupText(const std::string& text);

// One attribute list; a value may be absent (NULL).
struct AttributeText {
    std::string name;
    bool hasValue = false;
    std::string value;
};
AttributesPtr NewAttributes(const std::vector<AttributeText>& attributes);

// One block: count+1 pointers (the last NULL) followed by the texts.
MallocPtr<char*> NewNameBlock(const std::vector<std::string>& names);

// One block: a struct T followed by the texts its char* members point at.
// members lists those members in order; texts gives their values.
template <typename T>
MallocPtr<T> NewInfoBlock(const std::vector<char * T::*>& members,
                          const std::vector<std::string>& texts) {
    size_t size = sizeof(T);
    for (const std::string& text : texts) {
        size += text.size() + 1;
    }
    MallocPtr<T> block(static_cast<T*>(std::calloc(1, size)));
    if (!block) {
        throw std::bad_alloc();
    }
    char* cursor = reinterpret_cast<char*>(block.get()) + sizeof(T);
    for (size_t i = 0; i < members.size() && i < texts.size(); ++i) {
        texts[i].copy(cursor, texts[i].size());
        cursor[texts[i].size()] = '\0';
        block.get()->*members[i] = cursor;
        cursor += texts[i].size() + 1;
    }
    return block;
}

// Copies at most capacity-1 bytes of text and a terminator into buffer.
void CopyBounded(const std::string& text, char* buffer, size_t capacity);

}  // namespace quorvel
