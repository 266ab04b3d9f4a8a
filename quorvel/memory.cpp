/*
 * Builds results for C callers in malloc memory, released by quorvel_free or
 * freeQuorvelAttributes. Each allocation failure throws std::bad_alloc. Memory is held in
 * MallocPtr or AttributesPtr until a caller releases it.
 */
#include "quorvel/memory.h"

#include <cstring>
#include <new>

namespace quorvel {

MallocPtr<char> DupText(const std::string& text) {
    MallocPtr<char> copy(static_cast<char*>(std::malloc(text.size() + 1)));
    if (!copy) {
        throw std::bad_alloc();
    }
    std::memcpy(copy.get(), text.data(), text.size());
    copy.get()[text.size()] = '\0';
    return copy;
}

AttributesPtr NewAttributes(const std::vector<AttributeText>& attributes) {
    // calloc zeroes count, names and values, so an empty input returns a list with count 0 and
    // null arrays, which freeQuorvelAttributes accepts.
    AttributesPtr list(static_cast<QuorvelAttributes*>(std::calloc(1, sizeof(QuorvelAttributes))));
    if (!list) {
        throw std::bad_alloc();
    }
    if (attributes.empty()) {
        return list;
    }
    size_t n = attributes.size();
    list->names = static_cast<char**>(std::calloc(n, sizeof(char*)));
    // Zeroed, so an attribute without a value leaves its entry null.
    list->values = static_cast<char**>(std::calloc(n, sizeof(char*)));
    if (!list->names || !list->values) {
        throw std::bad_alloc();
    }
    // count grows with every filled entry, so a partial list frees cleanly.
    for (const AttributeText& attribute : attributes) {
        int i = list->count;
        list->names[i] = DupText(attribute.name).release();
        list->count = i + 1;
        if (attribute.hasValue) {
            list->values[i] = DupText(attribute.value).release();
        }
    }
    return list;
}

MallocPtr<char*> NewNameBlock(const std::vector<std::string>& names) {
    // Builds one block: the pointer array with a null terminator, then the strings. For {"ab","c"}
    // on 8-byte pointers that is 24 + 3 + 2 = 29 bytes, with the strings starting at byte 24, so
    // one free releases everything.
    size_t size = (names.size() + 1) * sizeof(char*);
    for (const std::string& name : names) {
        size += name.size() + 1;
    }
    MallocPtr<char*> block(static_cast<char**>(std::malloc(size)));
    if (!block) {
        throw std::bad_alloc();
    }
    char* cursor = reinterpret_cast<char*>(block.get() + names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(cursor, names[i].data(), names[i].size());
        cursor[names[i].size()] = '\0';
        block.get()[i] = cursor;
        cursor += names[i].size() + 1;
    }
    block.get()[names.size()] = nullptr;
    return block;
}

void CopyBounded(const std::string& text, char* buffer, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    // The text is truncated to capacity - 1 and always NUL-terminated. For capacity 4, "hello"
    // becomes "hel".
    size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace quorvel

extern "C" void quorvel_free(void* p) {
    std::free(p);
}

extern "C" void freeQuorvelAttributes(QuorvelAttributes* attributes) {
    if (!attributes) {
        return;
    }
    // Only the first count entries are freed, which matches how NewAttributes fills them.
    for (int i = 0; i < attributes->count; ++i) {
        if (attributes->names) {
            std::free(attributes->names[i]);
        }
        if (attributes->values) {
            std::free(attributes->values[i]);
        }
    }
    std::free(attributes->names);
    std::free(attributes->values);
    std::free(attributes);
}
