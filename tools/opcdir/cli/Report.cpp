#include "cli/Report.h"

#include "package/PartNames.h"
#include "zip/StdStreams.h"

#include <cstdio>

namespace opcdir {

void report(Diagnostic kind, const std::string& command, const std::string& subject, const std::string& part,
            const std::string& message) {
    std::string line = "opcdir: ";
    if (!command.empty()) line += command + ": ";
    if (kind == Diagnostic::Warning) line += "warning: ";
    if (!subject.empty()) line += subject + ": ";
    if (!part.empty()) line += part + ": ";
    line += message;
    std::fprintf(stderr, "%s\n", printable(line).c_str());
}

std::string subjectOf(const std::vector<std::string>& args) {
    return args.empty() ? std::string(kStdinLabel) : args.front();
}

}  // namespace opcdir
