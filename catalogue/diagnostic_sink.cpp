/*
 * Supplies the sink behind StandardStreams: one function-local static that writes each piece whole
 * with fwrite, to stderr for Error and to stdout otherwise.
 */
#include "catalogue/diagnostic_sink.h"

#include <cstdio>

namespace catalogue {

namespace {

class StandardStreamSink final : public DiagnosticSink {
public:
    void Write(DiagnosticStream stream, std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(),
                    stream == DiagnosticStream::Error ? stderr : stdout);
    }
};

}  // namespace

DiagnosticSink& StandardStreams() {
    static StandardStreamSink sink;
    return sink;
}

}  // namespace catalogue
