/*
 * Joins the non-empty pieces into one line, passes the whole through printable and writes it to
 * the console or, when writeToConsole returns 0, to stderr as bytes.
 */
#include "cli/Report.h"

#include "package/PartNames.h"
#include "platform/System.h"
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
    // The newline is added after printable, so it does not go through the escaping.
    const std::string shown = printable(line) + "\n";
    // A console is written as text; pipes and files get the bytes.
    if (writeToConsole(2, shown.data(), shown.size()) == 0) std::fputs(shown.c_str(), stderr);
}

std::string subjectOf(const std::vector<std::string>& args) {
    return args.empty() ? std::string(kStdinLabel) : args.front();
}

}  // namespace opcdir
