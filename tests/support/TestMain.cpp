// The main of every test program: a child body when asked for one, the tests
// otherwise.
#include "ChildMain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

namespace opc {
namespace testing {
namespace {

// Filled by static initialisers, so built on first use whatever their order.
std::map<std::string, ChildBody>& children() {
    static std::map<std::string, ChildBody> known;
    return known;
}

}  // namespace

bool registerChild(const char* name, ChildBody body) {
    if (!children().emplace(name, body).second) {
        std::fprintf(stderr, "two test children are named %s\n", name);
        std::abort();
    }
    return true;
}

bool runChildIfAsked(int argc, char** argv, int& status) {
    if (argc < 2 || std::strcmp(argv[1], "--child") != 0) return false;
    status = 2;
    if (argc < 3) {
        std::fprintf(stderr, "%s: --child needs the name of a child\n", argv[0]);
        return true;
    }
    const auto found = children().find(argv[2]);
    if (found == children().end()) {
        std::fprintf(stderr, "%s: no test child is named %s\n", argv[0], argv[2]);
        return true;
    }
    const ChildArgs args(argv + 3, argv + argc);
    try {
        status = found->second(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child %s: %s\n", argv[2], e.what());
    } catch (...) {
        std::fprintf(stderr, "child %s: an exception that is no std::exception\n", argv[2]);
    }
    return true;
}

}  // namespace testing
}  // namespace opc

int main(int argc, char** argv) {
    int status = 0;
    if (opc::testing::runChildIfAsked(argc, argv, status)) return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
