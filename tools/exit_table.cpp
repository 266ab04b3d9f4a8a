// orvex-exit-table: writes or checks the copies of the exit-status table
// (core/exit_status.h) in the files people and tools read. A copy is the text
// between a "BEGIN GENERATED <block>" line and its "END GENERATED <block>"
// line; the file's kind (.md, .scd, .py) decides how the block is written. A
// JSON schema (.json) is only checked: its exit.code and exit.meaning enums.
//
// Usage: orvex-exit-table --write|--check FILE...
// Exit code 0: every copy is current (--check) or written (--write); 1: a
// copy is stale (--check) or a file is unusable; 2: bad command line.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exit_status.h"

using core::Code;
using core::DefaultExitMeaning;
using core::ExitMeaningRow;
using core::ExitStatusRow;
using core::kExitMeanings;
using core::kExitStatuses;

namespace {

enum class Kind { Markdown, Scdoc, Python, Schema, Unknown };

Kind KindOf(std::string_view path) {
    const auto endsWith = [&](std::string_view end) {
        return path.size() >= end.size() && path.substr(path.size() - end.size()) == end;
    };
    if (endsWith(".md")) {
        return Kind::Markdown;
    }
    if (endsWith(".scd")) {
        return Kind::Scdoc;
    }
    if (endsWith(".py")) {
        return Kind::Python;
    }
    if (endsWith(".json")) {
        return Kind::Schema;
    }
    return Kind::Unknown;
}

// A description's `word` is a word typed as it stands: code in Markdown, bold
// in a man page.
std::string Markdown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string Scdoc(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '`') {
            out += '*';
            continue;
        }
        if (c == '*' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string Block(Kind kind, std::string_view name, bool& known) {
    known = true;
    std::string out;
    if (name == "exit-codes" && kind == Kind::Markdown) {
        out += "| Exit code | Meaning |\n|---|---|\n";
        for (const ExitStatusRow& row : kExitStatuses) {
            out += "| " + std::to_string(row.code) + " | " + Markdown(row.description) + " |\n";
        }
    } else if (name == "exit-codes" && kind == Kind::Scdoc) {
        out += "[[ *Code*\n:< *Meaning*\n";
        for (const ExitStatusRow& row : kExitStatuses) {
            out += "|  " + std::to_string(row.code) + "\n:  " + Scdoc(row.description) + "\n";
        }
        out += "\n";  // a table ends at a blank line, before the marker's comment
    } else if (name == "exit-meanings" && kind == Kind::Markdown) {
        out += "| `meaning` | Exit code | `outcome` | `text` |\n|---|---|---|---|\n";
        for (const ExitMeaningRow& row : kExitMeanings) {
            out += std::string("| `") + row.name + "` | " + std::to_string(Code(row.status)) +
                   " | `" + row.outcome + "` | " + Markdown(row.text) + " |\n";
        }
    } else if (name == "exit-meanings" && kind == Kind::Scdoc) {
        for (const ExitMeaningRow& row : kExitMeanings) {
            out += std::string("*") + Scdoc(row.name) + "* (exit code " +
                   std::to_string(Code(row.status)) + ", " + Scdoc(row.outcome) + ")\n\t" +
                   Scdoc(row.text) + "\n\n";
        }
    } else if (name == "exit-meanings" && kind == Kind::Python) {
        out += "EXIT_MEANINGS = {\n";
        for (const ExitStatusRow& row : kExitStatuses) {
            out += "    " + std::to_string(row.code) + ": \"" +
                   DefaultExitMeaning(row.status).name + "\",\n";
        }
        out += "}\n";
    } else {
        known = false;
    }
    return out;
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return static_cast<bool>(in);
}

// The name after marker on line, up to a blank or a colon; empty when the
// line has no marker.
std::string MarkerName(std::string_view line, std::string_view marker) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = line.substr(at + marker.size());
    return std::string(rest.substr(0, rest.find_first_of(" :\t\r")));
}

// The file with every block made anew; false with a reason when a block is
// unknown or never ends.
bool Regenerate(const std::string& path, Kind kind, const std::string& text, std::string& out,
                std::vector<std::string>& blocks, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    std::string open;
    while (std::getline(lines, line)) {
        const bool lastLine = lines.eof();
        if (open.empty()) {
            out += line;
            if (!lastLine) {
                out += '\n';
            }
            open = MarkerName(line, "BEGIN GENERATED ");
            if (!open.empty()) {
                bool known = false;
                out += Block(kind, open, known);
                if (!known) {
                    error = path;
                    error += ": no block " + open + " for a file of this kind";
                    return false;
                }
                blocks.push_back(open);
            }
        } else if (MarkerName(line, "END GENERATED ") == open) {
            out += line;
            if (!lastLine) {
                out += '\n';
            }
            open.clear();
        }
    }
    if (!open.empty()) {
        error = path + ": block " + open + " has no END GENERATED line";
        return false;
    }
    if (blocks.empty()) {
        error = path + ": no BEGIN GENERATED line";
        return false;
    }
    return true;
}

// What the schema's exit enums should hold, or empty when they do.
std::string SchemaProblem(const std::string& text) {
    using Json = nlohmann::json;
    Json codes = Json::array();
    for (const ExitStatusRow& row : kExitStatuses) {
        codes.push_back(row.code);
    }
    Json meanings = Json::array();
    for (const ExitMeaningRow& row : kExitMeanings) {
        meanings.push_back(row.name);
    }
    const Json schema = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Json::json_pointer exit("/properties/exit/properties");
    if (schema.is_discarded() || !schema.contains(exit)) {
        return "no properties.exit.properties";
    }
    const Json& properties = schema.at(exit);
    std::string problem;
    if (properties.value("code", Json::object()).value("enum", Json()) != codes) {
        problem += " exit.code's enum must be " + codes.dump() + ";";
    }
    // Order aside: the schema groups meanings as a reader looks for them.
    Json have = properties.value("meaning", Json::object()).value("enum", Json::array());
    Json want = meanings;
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    if (have != want) {
        problem += " exit.meaning's enum must hold " + want.dump() + ";";
    }
    return problem;
}

int Run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "--write" && mode != "--check") || argc < 3) {
        std::fputs("usage: orvex-exit-table --write|--check FILE...\n", stderr);
        return 2;
    }
    const bool write = mode == "--write";
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        const Kind kind = KindOf(path);
        std::string text;
        if (kind == Kind::Unknown || !ReadFile(path, text)) {
            std::fprintf(
                stderr, "orvex-exit-table: %s: %s\n", path.c_str(),
                kind == Kind::Unknown ? "not a .md, .scd, .py or .json file" : "cannot be read");
            status = 1;
            continue;
        }
        if (kind == Kind::Schema) {
            const std::string problem = SchemaProblem(text);
            if (!problem.empty()) {
                std::fprintf(stderr,
                             "orvex-exit-table: %s differs from core/exit_status.h:%s edit it by "
                             "hand\n",
                             path.c_str(), problem.c_str());
                status = 1;
            }
            continue;
        }
        std::string made;
        std::vector<std::string> blocks;
        std::string error;
        if (!Regenerate(path, kind, text, made, blocks, error)) {
            std::fprintf(stderr, "orvex-exit-table: %s\n", error.c_str());
            status = 1;
            continue;
        }
        if (made == text) {
            continue;
        }
        if (write) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << made;
            out.close();
            if (!out) {
                std::fprintf(stderr, "orvex-exit-table: %s: cannot be written\n", path.c_str());
                status = 1;
            } else {
                std::printf("orvex-exit-table: %s written\n", path.c_str());
            }
            continue;
        }
        std::string names;
        for (const std::string& block : blocks) {
            names += (names.empty() ? "" : ", ") + block;
        }
        std::fprintf(stderr,
                     "orvex-exit-table: %s is stale (blocks %s are made from "
                     "core/exit_status.h); regenerate it with: %s\n",
                     path.c_str(), names.c_str(), ORVEX_EXIT_TABLE_REGENERATE);
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvex-exit-table: %s\n", error.what());
        return 1;
    }
}
