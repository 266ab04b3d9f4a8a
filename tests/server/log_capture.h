// Sends the program's log to a temporary file for the life of the object and
// hands back its lines.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"

class LogCapture {
public:
    LogCapture() {
        char name[] = "/tmp/orvex-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        path_ = name;
        core::OpenLog(path_.c_str());
    }
    ~LogCapture() {
        core::CloseLog();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written so far, without their CR LF.
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }

private:
    std::string path_;
};
