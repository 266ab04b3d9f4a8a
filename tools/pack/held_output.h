// Holds standard output and standard error aside while the program's
// readers run: they report there, and orvex-pack's own output must stay
// one finding per line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvex_pack {

// What was written meanwhile is kept for reading.
class HeldOutput {
public:
    HeldOutput() {
        std::fflush(nullptr);
        sink_ = std::tmpfile();
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        if (sink_ && savedOut_ >= 0 && savedErr_ >= 0) {
            ::dup2(::fileno(sink_), STDOUT_FILENO);
            ::dup2(::fileno(sink_), STDERR_FILENO);
            held_ = true;
        }
    }
    ~HeldOutput() { Release(); }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // Restores the streams and gives what was written meanwhile.
    std::string Release() {
        std::string text;
        std::fflush(nullptr);
        if (held_) {
            ::dup2(savedOut_, STDOUT_FILENO);
            ::dup2(savedErr_, STDERR_FILENO);
            held_ = false;
            std::rewind(sink_);
            char buffer[4096];
            size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, sink_)) > 0) {
                text.append(buffer, got);
            }
        }
        if (savedOut_ >= 0) {
            ::close(savedOut_);
            savedOut_ = -1;
        }
        if (savedErr_ >= 0) {
            ::close(savedErr_);
            savedErr_ = -1;
        }
        if (sink_) {
            std::fclose(sink_);
            sink_ = nullptr;
        }
        return text;
    }

private:
    FILE* sink_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
    bool held_ = false;
};

}  // namespace orvex_pack
