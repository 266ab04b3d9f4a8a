#include "compat/download_list.h"

int UpdateDownloadList(PatchContext&) { return 1; }
int DoDependencyCheck(const PatchRecord&, PatchContext&) { return 0; }
bool CompatibilityMatch(const PatchRecord&, const PatchContext&) { return false; }
bool IsPatchInstalled(const std::string&, const PatchContext*) { return false; }
