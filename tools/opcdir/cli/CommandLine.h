// opcdir's commands and their options, declared once: the parser, --help and
// the words the bash completion offers all come from the same two tables.
#pragma once

#include "cli/Options.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace opcdir {

struct CommandSpec {
    const char* name;
    const char* arguments;  // as the usage line shows them: "PKG PART [FILE]"
    const char* summary;    // its line in opcdir --help
    std::size_t minArgs;
    std::size_t maxArgs;  // 0: no limit
    // opcdir NAME --help: the usage line, description, the option lines the
    // option table gives, notes (may be empty), "Example: " example.
    const char* description;
    const char* notes;
    const char* example;
    int (*run)(const std::vector<std::string>&, const Options&);
    int failureStatus;  // when the command cannot do its work
    // A reader, begun again on the newer version when another writer's
    // commit replaced the one it opened, as long as it wrote nothing yet.
    bool readsAgain = false;
};

struct OptionSpec {
    std::string name;   // "--level"
    std::string value;  // what usage lines call its value ("N"); empty for a flag
    // The commands that take it; empty: every command, before or after its name.
    std::vector<std::string> commands;
    std::string help;  // one line; --help wraps it
    // For a value: what the message for a missing one says it needs.
    std::string needs;
    // What the bash completion offers for the value.
    std::vector<std::string> offers;
    // Sets the option from its value (empty for a flag); throws UsageError
    // when the value will not do.
    std::function<void(Options&, const std::string&)> take;

    bool everyCommand() const { return commands.empty(); }
    bool takenBy(const std::string& command) const;
};

const std::vector<CommandSpec>& commandTable();
const std::vector<OptionSpec>& optionTable();

// What a command line asks for. On wrong usage error holds the message and
// command, when set, the command it concerns.
struct Invocation {
    enum class Action { Run, Help, Version, Complete };
    Action action = Action::Run;
    const CommandSpec* command = nullptr;  // for Help and Complete, null: the tool's own
    std::vector<std::string> args;
    Options options;
    std::string error;
};
Invocation parseCommandLine(int argc, char** argv);

// opcdir --help with no command, else opcdir COMMAND --help.
std::string helpText(const CommandSpec* command);

// What the completion may offer at a word: with no command, the options
// before a command's name and the commands; else the command's options. One
// a line; an option that takes a value is followed by the value's name and
// the values offered.
std::string completionWords(const CommandSpec* command);

}  // namespace opcdir
