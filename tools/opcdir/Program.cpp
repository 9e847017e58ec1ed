// opcdir: the command line over a folder package, whichever entry point
// (MainPosix.cpp, MainWin32.cpp) starts it.
#include "CommandLine.h"
#include "Entry.h"
#include "Errors.h"
#include "PartNames.h"
#include "Signals.h"
#include "System.h"

#include <cstdio>
#include <string>
#include <vector>

#ifndef OPCDIR_VERSION
#define OPCDIR_VERSION "unknown"
#endif

namespace {

using opcdir::UsageError;

void printError(const std::string& command, const std::string& subject, const std::string& part,
                const std::string& message) {
    std::string line = "opcdir: " + (command.empty() ? "" : command + ": ");
    if (!subject.empty()) line += subject + ": ";
    if (!part.empty()) line += part + ": ";
    line += message;
    const std::string shown = opcdir::printable(line) + "\n";
    if (opcdir::writeToConsole(2, shown.data(), shown.size()) == 0) std::fputs(shown.c_str(), stderr);
}

int usageError(const std::string& command, const std::string& message) {
    const std::string hint = command.empty() ? "opcdir --help" : "opcdir " + command + " --help";
    printError(command, "", "", message + " (see '" + hint + "')");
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
        std::printf("opcdir %s\n", OPCDIR_VERSION);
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
    try {
        status = command.run(args, call.options);
    } catch (const opcdir::Interrupted&) {
    } catch (const opcdir::OutputClosed&) {
        // Like cat(1) at the end of `| head`: no message, ended by SIGPIPE.
        std::fflush(stdout);  // fails again; the buffer must not be written at exit
        opcdir::dieOfClosedOutput();
    } catch (const UsageError& e) {
        status = usageError(first, e.what());
    } catch (const opcdir::Failure& f) {
        if (!opcdir::pendingSignal()) printError(first, f.subject(), f.part(), f.what());
    } catch (const opc::Exception& e) {
        if (!opcdir::pendingSignal()) printError(first, args.at(0), "", opcdir::describe(e));
    } catch (const std::bad_alloc&) {
        if (!opcdir::pendingSignal()) printError(first, args.empty() ? "" : args.at(0), "", opcdir::kNotEnoughMemory);
    } catch (const std::exception& e) {
        if (!opcdir::pendingSignal()) printError(first, args.at(0), "", e.what());
    }
    // Whatever the command had begun is discarded by now; a commit that had
    // started when the signal came was let finish.
    if (const int signo = opcdir::pendingSignal()) opcdir::dieBySignal(signo);
    return status;
}

}  // namespace opcdir
