#include "app/command_line.h"

// Placeholder until the command-line reader lands: accepts nothing.
std::string JoinArguments(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            text += ' ';
        }
        text += argv[i];
    }
    return text;
}

int ParseCommandLine(PatchContext&, std::string&) { return 0; }
