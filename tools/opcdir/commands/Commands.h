// The commands, each run with its arguments and the options main read.
#pragma once

#include "cli/Options.h"

#include <string>
#include <vector>

namespace opcdir {

// Entry points sharing one signature, positional arguments then options; the int is a result code,
// while failures such as a refused archive travel as exceptions.
int runLs(const std::vector<std::string>& args, const Options& options);
int runCat(const std::vector<std::string>& args, const Options& options);
int runPut(const std::vector<std::string>& args, const Options& options);
int runRm(const std::vector<std::string>& args, const Options& options);
int runNew(const std::vector<std::string>& args, const Options& options);
// Takes the archive, then the folder; one refused entry name stops it before any part is written.
int runUnpack(const std::vector<std::string>& args, const Options& options);
int runPack(const std::vector<std::string>& args, const Options& options);
// Returns 1 when a part not ignored differs, else 0.
int runDiff(const std::vector<std::string>& args, const Options& options);
int runCheck(const std::vector<std::string>& args, const Options& options);
// For a file that cannot be shown, prints one line saying why and still returns 0.
int runTextconv(const std::vector<std::string>& args, const Options& options);
int runRecover(const std::vector<std::string>& args, const Options& options);

}  // namespace opcdir
