// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Gives one test a fresh directory made by mkdtemp, whose path() joins names onto it and whose
// Write stores raw bytes, both returning the full path. The destructor removes the directory and
// its contents, ignoring errors. Copying is deleted so only one owner removes it. ReadBytes and
// PatternBytes are helpers for reading files back and making repeatable content.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = "/tmp/orvex-transfer-XXXXXX";
        // If mkdtemp fails, path_ stays empty and path() then yields bare names relative to the
        // working directory.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path(const std::string& name) const { return (path_ / name).string(); }

    std::string Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
        return path(name);
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic, incompressible-looking bytes.
inline std::string PatternBytes(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The same seed always gives the same bytes. Each byte is the top eight bits of the state
        // after three shift-and-xor steps.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}
