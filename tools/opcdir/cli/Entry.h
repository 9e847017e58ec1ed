// How the program is started: main on POSIX systems (MainPosix.cpp), wmain
// on Windows (MainWin32.cpp), both ending in runProgram.
#pragma once

#include <string>
#include <vector>

namespace opcdir {

// The program on its arguments in UTF-8, argv[0] first; the exit status.
// The signal handlers are installed by then.
int runProgram(int argc, char** argv);

// Reports a usage error found before any command was chosen, as runProgram
// reports one; the exit status.
int reportUsageError(const std::string& message);

// The arguments Windows passes in UTF-16, in UTF-8. Throws UsageError naming
// the first one that holds a lone surrogate, which UTF-8 cannot carry: a
// name changed on the way would reach another file.
std::vector<std::string> utf8Arguments(const std::vector<std::u16string>& args);

}  // namespace opcdir
