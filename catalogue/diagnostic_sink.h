// Where the catalogue's readers put what they say to the user: the program
// gives the process's standard output and error, orvex-pack keeps the lines
// for its own findings.
#pragma once

#include <string>
#include <string_view>

namespace catalogue {

enum class DiagnosticStream {
    Output,  // standard output
    Error,   // standard error
};

class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    // text: one or more whole lines as a rule, given as one piece, in the
    // order the reader says them.
    virtual void Write(DiagnosticStream stream, std::string_view text) = 0;
};

// The process's stdout and stderr, through stdio as printf writes them, so
// that the lines keep their place among the program's other output.
DiagnosticSink& StandardStreams();

// Keeps the text of each stream instead; nothing reaches the process's streams.
class CollectedDiagnostics final : public DiagnosticSink {
public:
    void Write(DiagnosticStream stream, std::string_view text) override {
        (stream == DiagnosticStream::Error ? error_ : output_).append(text);
    }
    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }

private:
    std::string output_;
    std::string error_;
};

}  // namespace catalogue
