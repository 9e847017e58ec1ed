// opcdir as git's merge driver: two versions of a ZIP-based package merged
// part by part into ours.
#pragma once

#include "cli/Options.h"

#include <string>
#include <vector>

namespace opcdir {

// merge BASE OURS THEIRS [PATH] (git's %O %A %B %P): the merge of OURS and
// THEIRS written into OURS, 0 when clean, 1 with the conflicting parts on
// standard error (ours kept for each). An empty BASE is a package with no
// parts. Throws Failure when a package cannot be read or OURS not written,
// which is then as it was.
int runMerge(const std::vector<std::string>& args, const Options& options);

}  // namespace opcdir
