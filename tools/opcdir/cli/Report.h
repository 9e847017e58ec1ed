// Every line opcdir writes on standard error about what went wrong or what
// it is waiting for is made here, so that all of them read alike:
//   opcdir: COMMAND: [warning: ]SUBJECT: PART: MESSAGE
// with each empty piece left out, and bytes a terminal would act on escaped.
#pragma once

#include <string>
#include <vector>

namespace opcdir {

enum class Diagnostic {
    Error,    // what made the command fail, or a conflict it reports
    Warning,  // the command goes on
};

void report(Diagnostic kind, const std::string& command, const std::string& subject, const std::string& part,
            const std::string& message);

// What a failure with no subject of its own names: the command's first
// argument, or standard input for the filters, which may have none.
std::string subjectOf(const std::vector<std::string>& args);

}  // namespace opcdir
