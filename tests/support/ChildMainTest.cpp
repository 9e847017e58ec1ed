// The test programs' --child entry point: a child body runs with its
// arguments and its status, and no tests run in a child.
#include "ChildMain.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace opc {
namespace testing {
namespace {

// Writes its arguments, one a line, and exits with the first.
OPC_TEST_CHILD(EchoArgs) {
    for (const std::string& a : args) std::printf("[%s]\n", a.c_str());
    return args.empty() ? 0 : std::stoi(args[0]);
}

OPC_TEST_CHILD(Throws) {
    throw std::runtime_error("thrown on purpose, " + std::to_string(args.size()) + " arguments");
}

constexpr char kRunAgain[] = "OPC_TEST_CHILD_ENTRY_RUN_AGAIN";

struct ChildRun {
    int status = -1;
    std::string out, err;
};

// This program run again with args, its output and errors kept in dir.
ChildRun runSelf(const TempDir& dir, const std::vector<std::string>& args) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
    self[n] = '\0';
    std::vector<std::string> all{self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Should the entry point not dispatch, the child runs this test alone,
    // which then fails at once rather than start itself again.
    std::vector<std::string> env{"GTEST_FILTER=ChildEntryPoint.*", std::string(kRunAgain) + "=1"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GTEST_FILTER=", 13) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildRun r;
    int wstatus = 0;
    if (spawned != 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return r;
    r.status = WEXITSTATUS(wstatus);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

struct ChildCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errHas;
};

TEST(ChildEntryPoint, RunsTheBodyNamedWithItsArgumentsAndNoTests) {
    const std::vector<ChildCase> cases = {
        {"arguments as given", {"--child", "EchoArgs", "7", "two words", "", "--gtest_list_tests"}, 7,
         "[7]\n[two words]\n[]\n[--gtest_list_tests]\n", ""},
        {"no arguments", {"--child", "EchoArgs"}, 0, "", ""},
        {"a name no body has", {"--child", "NoSuchChild"}, 2, "", "no test child is named NoSuchChild"},
        {"no name", {"--child"}, 2, "", "--child needs the name of a child"},
        {"a body that throws", {"--child", "Throws", "x"}, 2, "", "child Throws: thrown on purpose, 1 arguments"},
    };
    if (std::getenv(kRunAgain)) FAIL() << "run again as a child, the program ran its tests";
    TempDir dir;
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun r = runSelf(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << "a child writes what its body writes, and no test report";
        if (c.errHas.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace testing
}  // namespace opc
