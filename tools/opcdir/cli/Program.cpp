// opcdir: the command line over a folder package, whichever entry point
// (MainPosix.cpp, MainWin32.cpp) starts it.
#include "cli/CommandLine.h"
#include "cli/Entry.h"
#include "cli/Errors.h"
#include "cli/Output.h"
#include "cli/Report.h"
#include "package/Package.h"
#include "platform/Signals.h"

#include <opc/fspackage/Version.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using opcdir::UsageError;

int usageError(const std::string& command, const std::string& message) {
    const std::string hint = command.empty() ? "opcdir --help" : "opcdir " + command + " --help";
    opcdir::report(opcdir::Diagnostic::Error, command, "", "", message + " (see '" + hint + "')");
    return 2;
}

}  // namespace

namespace opcdir {

int reportUsageError(const std::string& message) {
    return usageError("", message);
}

int runProgram(int argc, char** argv) {
    const opcdir::Invocation call = opcdir::parseCommandLine(argc, argv);
    const std::string first = call.command ? call.command->name : "";
    if (!call.error.empty()) return usageError(first, call.error);
    switch (call.action) {
    case opcdir::Invocation::Action::Help:
        std::fputs(opcdir::helpText(call.command).c_str(), stdout);
        return 0;
    case opcdir::Invocation::Action::Version:
        std::printf("opcdir %s\n", opc::fspackage::version());
        return 0;
    case opcdir::Invocation::Action::Complete:
        std::fputs(opcdir::completionWords(call.command).c_str(), stdout);
        return 0;
    case opcdir::Invocation::Action::Run:
        break;
    }
    const opcdir::CommandSpec& command = *call.command;
    const std::vector<std::string>& args = call.args;

    int status = command.failureStatus;
    // An interruption is told by the signal's own death, not by a message.
    const auto fail = [&](const std::string& subject, const std::string& part, const std::string& message) {
        if (!opcdir::pendingSignal()) opcdir::report(opcdir::Diagnostic::Error, first, subject, part, message);
    };
    try {
        for (int attempt = 1;; ++attempt) {
            try {
                status = command.run(args, call.options);
                break;
            } catch (const opcdir::ChangedMeanwhile&) {
                if (!command.readsAgain || opcdir::anyOutput() || attempt == opcdir::kCommitAttempts) throw;
            }
        }
    } catch (const opcdir::Interrupted&) {
    } catch (const opcdir::OutputClosed&) {
        // Like cat(1) at the end of `| head`: no message, ended by SIGPIPE.
        std::fflush(stdout);  // fails again; the buffer must not be written at exit
        opcdir::dieOfClosedOutput();
    } catch (const UsageError& e) {
        status = usageError(first, e.what());
    } catch (const opcdir::Failure& f) {
        fail(f.subject(), f.part(), f.what());
    } catch (const opc::Exception& e) {
        fail(opcdir::subjectOf(args), "", opcdir::describe(e));
    } catch (const std::bad_alloc&) {
        fail(opcdir::subjectOf(args), "", opcdir::kNotEnoughMemory);
    } catch (const std::exception& e) {
        fail(opcdir::subjectOf(args), "", e.what());
    }
    // Whatever the command had begun is discarded by now; a commit that had
    // started when the signal came was let finish.
    if (const int signo = opcdir::pendingSignal()) opcdir::dieBySignal(signo);
    return status;
}

}  // namespace opcdir
