// The commands, each run with its arguments once main has read the options.
#pragma once

#include <string>
#include <vector>

namespace opcdir {

int runLs(const std::vector<std::string>& args, bool json);
int runCat(const std::vector<std::string>& args);
int runPut(const std::vector<std::string>& args);
int runRm(const std::vector<std::string>& args);
int runNew(const std::vector<std::string>& args);
int runUnpack(const std::vector<std::string>& args);
int runPack(const std::vector<std::string>& args);
int runDiff(const std::vector<std::string>& args);
int runCheck(const std::vector<std::string>& args);
int runTextconv(const std::vector<std::string>& args);
int runRecover(const std::vector<std::string>& args);

}  // namespace opcdir
