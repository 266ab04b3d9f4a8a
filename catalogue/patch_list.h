// patches.ini: the package's list of patches, read once at start-up.
#pragma once

#include <memory>
#include <string>

#include <string>
#include <vector>

#include "catalogue/diagnostic_sink.h"
#include "core/context.h"

namespace catalogue {

// The package files the catalogue reads besides the patches themselves
// (patches.ini, config.xml, the parser library), as named in the folder.
std::vector<std::string> CatalogueFileNames();

// True when the catalogue holds at least one patch; false when it is empty
// or refused. Files named in context.checkedCopies are read from there.
// What the reader says to the user (the descriptor's lines, a parser library
// that does not load) goes to sink.
bool ReadPatchInfo(core::PatchContext& context, DiagnosticSink& sink = StandardStreams());
// One record from the section named id, or none when the entry is broken.
std::unique_ptr<core::PatchRecord> CreatePatchInfo(const std::string& id,
                                                   core::PatchContext& context,
                                                   DiagnosticSink& sink = StandardStreams());

}  // namespace catalogue
