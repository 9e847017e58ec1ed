// Bodies a test program runs as a child of itself, where a child must be a
// process started anew (Windows has no fork): `PROGRAM --child NAME ARG...`.
// The test program's main dispatches them before GoogleTest reads the command
// line, so they are never tests of their own, skipped in every other run.
#pragma once

#include <string>
#include <vector>

namespace opc {
namespace testing {

// ARG... of the command line. A body reports through its exit status alone:
// GoogleTest does not run in a child.
using ChildArgs = std::vector<std::string>;
using ChildBody = int (*)(const ChildArgs& args);

// Makes body the child name of this program; true, for a static initialiser.
// Two bodies of one name end the program at its start with a message.
bool registerChild(const char* name, ChildBody body);

// When argv asks for a child (its first argument is --child), runs it, sets
// status to its exit status and returns true; false otherwise. A name no body
// has, or a body that throws, gives 2 with a line on standard error.
bool runChildIfAsked(int argc, char** argv, int& status);

}  // namespace testing
}  // namespace opc

// Defines the body of child name: `OPC_TEST_CHILD(Writer) { ... return 0; }`,
// with the arguments as args.
#define OPC_TEST_CHILD(name)                                                                              \
    static int opcTestChild_##name(const ::opc::testing::ChildArgs& args);                              \
    [[maybe_unused]] static const bool opcTestChildKnown_##name =                                        \
        ::opc::testing::registerChild(#name, &opcTestChild_##name);                                      \
    static int opcTestChild_##name([[maybe_unused]] const ::opc::testing::ChildArgs& args)
