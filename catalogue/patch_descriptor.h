// config.xml: product families and their prerequisite patches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/diagnostic_sink.h"
#include "core/context.h"
#include "core/status.h"

namespace catalogue {

// A descriptor larger than this is refused rather than parsed.
inline constexpr size_t kMaxDescriptorBytes = 1024 * 1024;
// Elements nested deeper than this make the descriptor malformed.
inline constexpr int kMaxDescriptorDepth = 64;
// Expansions of entities declared in the document itself; more make it
// malformed. External entities and DTDs are never loaded at all.
inline constexpr size_t kMaxDescriptorEntityExpansions = 100;

enum class DescriptorStatus {
    Ok,                 // walked; products may still be none
    EmptyRoot,          // the document element has no child node: no products
    NotFound,           // no such file
    Unreadable,         // a folder, fifo, unreadable or too large file
    Malformed,          // not well-formed, too deep, or refused entities
    ParserUnavailable,  // the parser library could not start
};

struct DescriptorResult {
    DescriptorStatus status = DescriptorStatus::NotFound;
    std::vector<core::ProductEntry> products;
    // What went wrong: "line 3, column 7: <parser message>" when malformed.
    std::string problem;
    // The informational lines of the walk ("Family Product ID  : A\n", ...),
    // for standard output each time the products are taken.
    std::string lines;
};

// Reads and walks the descriptor file; its lines are in the result, and
// nothing goes to the log. Only a parser library that cannot start says so,
// to sink's standard error. Throws nothing.
// name: what messages call the file (empty: path).
DescriptorResult LoadPatchDescriptor(const std::string& path, const std::string& name = {},
                                     DiagnosticSink& sink = StandardStreams());
// The same for a document already in memory; name only labels it.
DescriptorResult ParsePatchDescriptor(std::string_view document, const std::string& name,
                                      DiagnosticSink& sink = StandardStreams());

// Appends the descriptor's products to descriptorProducts and writes its
// lines to sink's standard output. Success when the document was walked;
// Failure when it could not be read or parsed or the root is empty (the
// reason goes to sink's standard error).
core::Status ReadPatchDescriptor(const std::string& path, core::PatchContext& context,
                                 DiagnosticSink& sink = StandardStreams());

}  // namespace catalogue
