// Several processes on one package on Windows: racing commits, a committer
// that dies at each call of its commit, and one killed through
// TerminateProcess at any moment. The children are this test program, run
// again with CreateProcess as one of its children (`--child NAME`).
#include "ChildMain.h"
#include "CommitScenarios.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <memory>
#include <utility>
#include <vector>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPartInfo;
using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;
using interfaces::IPhysicalPackage;

constexpr char kRoot[] = "OPC_CHILD_ROOT";
constexpr char kArg[] = "OPC_CHILD_ARG";
constexpr int kCrashed = 86;
enum ChildStatus { Committed = 0, Refused = 1, OtherError = 2 };

// ---- the children --------------------------------------------------------

const char* childEnv(const char* name) {
    return std::getenv(name);
}

// Waits for a file another process makes; false after a bound.
bool waitForFile(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pathExists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// OPC_CHILD_ARG "ID ADD": opens, changes, says so, waits for the go, commits.
OPC_TEST_CHILD(RacingWriter) {
    const char* root = childEnv(kRoot);
    if (!root) return OtherError;
    int id = 0, add = 0;
    if (std::sscanf(childEnv(kArg), "%d %d", &id, &add) != 2) std::_Exit(OtherError);
    int status = OtherError;
    try {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        FileSystemPhysicalPackage pkg(u16(root), local);
        IPhysicalPackage& api = TestAccess::api(pkg);
        api.open(interfaces::ReadWrite);
        const std::string mine = "writer " + std::to_string(id);
        if (add)
            writeAll(api.createPart(u16("/w" + std::to_string(id) + ".xml"), u"", FileSystemPartInfo())->getOutputStream(),
                     mine);
        else
            writeAll(findPart(api, u"/shared.xml")->getOutputStream(), mine);
        writeFile(std::string(root) + "-opened-" + std::to_string(id), "");
        if (!waitForFile(std::string(root) + "-go")) std::_Exit(OtherError);
        try {
            api.close(false);
            status = Committed;
        } catch (const Exception& e) {
            status = std::string(e.what()).find("was changed by another writer since it was opened") !=
                             std::string::npos
                         ? Refused
                         : OtherError;
        }
    } catch (...) {
    }
    std::_Exit(status);
}

// OPC_CHILD_ARG "SCENARIO K": the scenario's commit, the process ending at its
// kth file-system call (0: never).
OPC_TEST_CHILD(CrashingCommitter) {
    const char* root = childEnv(kRoot);
    if (!root) return OtherError;
    unsigned scenario = 0, k = 0;
    if (std::sscanf(childEnv(kArg), "%u %u", &scenario, &k) != 2) std::_Exit(OtherError);
    int status = OtherError;
    try {
        const CommitScenario sc = commitScenarios().at(scenario);
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        FaultInjectingFileSystemOps fs(local);
        commitEndingAtCall(fs, root, sc, k, kCrashed);
        status = Committed;
    } catch (...) {
    }
    std::_Exit(status);
}

// Where the endless committer is, in memory it shares with its parent
// through an inherited handle: after TerminateProcess, what the kill
// interrupted.
enum class Phase : LONG { Between, InSession, Closing };

class SharedPhase {
public:
    SharedPhase() {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        m_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, sizeof(LONG), nullptr);
        if (m_mapping) map();
    }
    // In the child: the mapping the parent's handle names.
    explicit SharedPhase(const char* handle)
        : m_mapping(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(handle, nullptr, 10)))) {
        map();
    }
    ~SharedPhase() {
        if (m_at) ::UnmapViewOfFile(const_cast<LONG*>(m_at));
        if (m_mapping) ::CloseHandle(m_mapping);
    }
    SharedPhase(const SharedPhase&) = delete;
    SharedPhase& operator=(const SharedPhase&) = delete;

    bool mapped() const { return m_at != nullptr; }
    std::string handle() const { return std::to_string(reinterpret_cast<std::uintptr_t>(m_mapping)); }
    void enter(Phase p) { ::InterlockedExchange(m_at, static_cast<LONG>(p)); }
    Phase now() const { return static_cast<Phase>(::InterlockedCompareExchange(m_at, 0, 0)); }

private:
    void map() {
        m_at = static_cast<volatile LONG*>(::MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
    }
    HANDLE m_mapping = nullptr;
    volatile LONG* m_at = nullptr;
};

// OPC_CHILD_ARG "HANDLE", a SharedPhase's: commits version after version,
// each writing its number into two parts, until it is killed; says so after
// the first.
OPC_TEST_CHILD(EndlessCommitter) {
    const char* root = childEnv(kRoot);
    const char* handle = childEnv(kArg);
    if (!root || !handle) return OtherError;
    SharedPhase phase(handle);
    if (!phase.mapped()) return OtherError;
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    for (int version = 1; version < 100000; ++version) {
        try {
            phase.enter(Phase::InSession);
            FileSystemPhysicalPackage pkg(u16(root), local);
            IPhysicalPackage& api = TestAccess::api(pkg);
            api.open(interfaces::ReadWrite);
            writeAll(findPart(api, u"/version.xml")->getOutputStream(), std::to_string(version));
            writeAll(findPart(api, u"/copy/version.xml")->getOutputStream(), std::to_string(version));
            phase.enter(Phase::Closing);
            api.close(false);
            phase.enter(Phase::Between);
        } catch (...) {
            std::_Exit(OtherError);
        }
        if (version == 1) writeFile(std::string(root) + "-committed", "");
    }
    std::_Exit(Committed);
}

// ---- the parent ----------------------------------------------------------

// A child process running one child body of this program.
class Child {
public:
    // temp, when given, is the child's %TEMP% (and %TMP%): another user's.
    Child(const char* test, const std::string& root, const std::string& arg, const std::string& temp = "") {
        wchar_t self[MAX_PATH];
        if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return;
        std::wstring command = L"\"" + std::wstring(self) + L"\" --child ";
        for (const char* c = test; *c; ++c) command.push_back(static_cast<wchar_t>(*c));
        // The environment is inherited: set for the child, then cleared.
        ::SetEnvironmentVariableA(kRoot, root.c_str());
        ::SetEnvironmentVariableA(kArg, arg.c_str());
        char ownTemp[MAX_PATH + 1] = "";
        char ownTmp[MAX_PATH + 1] = "";
        if (!temp.empty()) {
            ::GetEnvironmentVariableA("TEMP", ownTemp, sizeof ownTemp);
            ::GetEnvironmentVariableA("TMP", ownTmp, sizeof ownTmp);
            ::SetEnvironmentVariableA("TEMP", temp.c_str());
            ::SetEnvironmentVariableA("TMP", temp.c_str());
        }
        // What it writes would only repeat what the parent checks.
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE quiet = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                           OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = quiet;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        m_started = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                     &m_info) != 0;
        if (!m_started) m_startError = ::GetLastError();
        if (quiet != INVALID_HANDLE_VALUE) ::CloseHandle(quiet);
        ::SetEnvironmentVariableA(kRoot, nullptr);
        ::SetEnvironmentVariableA(kArg, nullptr);
        if (!temp.empty()) {
            ::SetEnvironmentVariableA("TEMP", ownTemp);
            ::SetEnvironmentVariableA("TMP", ownTmp);
        }
    }
    ~Child() {
        if (!m_started) return;
        if (::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT) kill();
        ::CloseHandle(m_info.hThread);
        ::CloseHandle(m_info.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_started; }
    // The exit status, or -1 when it did not end within the bound.
    int wait(DWORD ms = 60000) {
        if (!m_started || ::WaitForSingleObject(m_info.hProcess, ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(m_info.hProcess, &code);
        m_exitCode = code;
        return static_cast<int>(code);
    }
    // What became of it, for a failure's message: an exit status of -1 is
    // also what a process the system could not run ends with.
    std::string what() const {
        char text[96];
        if (!m_started)
            std::snprintf(text, sizeof text, "never started (error %lu)", static_cast<unsigned long>(m_startError));
        else if (m_exitCode == STILL_ACTIVE)
            std::snprintf(text, sizeof text, "still running");
        else
            std::snprintf(text, sizeof text, "ended with status 0x%08lx", static_cast<unsigned long>(m_exitCode));
        return text;
    }
    void kill() {
        ::TerminateProcess(m_info.hProcess, 9);
        ::WaitForSingleObject(m_info.hProcess, 20000);
    }

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
    DWORD m_startError = 0;
    DWORD m_exitCode = STILL_ACTIVE;
};

// Every writer opens the same version, changes it and commits when all have:
// one commit wins, the others are told, and the package is that one's.
// With ownTemps each has a %TEMP% of its own, as two users or two machines
// on one share have: what keeps them apart must be in the shared folder.
void raceOnce(bool add, bool ownTemps) {
    constexpr int kWriters = 3;
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, basePackage());
    std::vector<std::unique_ptr<Child>> writers;
    for (int w = 0; w < kWriters; ++w) {
        const std::string temp = ownTemps ? dir / ("temp-" + std::to_string(w)) : std::string();
        if (ownTemps) writeFile(temp + "/.keep", "");
        writers.emplace_back(new Child("RacingWriter", root, std::to_string(w) + " " + (add ? "1" : "0"), temp));
        ASSERT_TRUE(writers.back()->started());
    }
    for (int w = 0; w < kWriters; ++w)
        ASSERT_TRUE(waitForFile(root + "-opened-" + std::to_string(w))) << "writer " << w << " never opened";
    writeFile(root + "-go", "");
    Files expected = basePackage();
    int committed = 0;
    for (int w = 0; w < kWriters; ++w) {
        const int status = writers[static_cast<std::size_t>(w)]->wait();
        ASSERT_TRUE(status == Committed || status == Refused)
            << "writer " << w << ": " << writers[static_cast<std::size_t>(w)]->what();
        if (status != Committed) continue;
        ++committed;
        expected[add ? "w" + std::to_string(w) + ".xml" : "shared.xml"] = "writer " + std::to_string(w);
    }
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(contentOf(root), expected);
    EXPECT_TRUE(tempFolders(dir.path()).empty());
    for (const std::string& n : listNames(dir.path()))
        EXPECT_NE(n.rfind(".opc-lock", 0), 0u) << n << " left beside the package";
}

TEST(WindowsProcesses, RacingWritersOneWinsTheOthersAreTold) {
    constexpr int kRounds = 5;
    for (const bool add : {true, false}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(add ? "adding parts" : "rewriting one part") + ", round " +
                         std::to_string(round));
            raceOnce(add, false);
            if (HasFailure()) return;
        }
    }
}

TEST(WindowsProcesses, RacingWritersWithTheirOwnTempFoldersAreKeptApart) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        raceOnce(round % 2 == 0, true);
        if (HasFailure()) return;
    }
}

// After recovery, the package is the old or the new one, and nothing else is
// left beside it; without a crash, the new one.
void expectWholeAfterRecovery(const TempDir& dir, const CommitScenario& sc, bool crashed) {
    const std::string root = dir / "pkg";
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    recoverCommits(local, u16(dir.path()), u"pkg", false);
    const Files after = contentOf(root);
    if (crashed)
        EXPECT_TRUE(after == sc.after || (sc.hasOld && after == sc.before) || (!sc.hasOld && !pathExists(root)))
            << "neither old nor new";
    else
        EXPECT_EQ(after, sc.after);
    EXPECT_EQ(listNames(dir.path()), pathExists(root) ? std::vector<std::string>{"pkg"} : std::vector<std::string>{});
}

TEST(WindowsProcesses, ACommitterEndingAtEachCallLeavesOldOrNewAfterRecovery) {
    const std::vector<CommitScenario> scenarios = commitScenarios();
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        const CommitScenario& sc = scenarios[s];
        const std::size_t n = callsOfCommit(sc, Publish::Exchange);  // Windows has no exchange: two renames
        ASSERT_GE(n, 8u);
        for (std::size_t k = 1; k <= n + 1; ++k) {
            const bool crashes = k <= n;
            SCOPED_TRACE(std::string(sc.name) + (crashes ? ": ending at call " + std::to_string(k) + " of " +
                                                               std::to_string(n)
                                                         : ": no crash"));
            const std::string arg = std::to_string(s) + " " + std::to_string(crashes ? k : 0);
            std::unique_ptr<TempDir> dir;
            int status = -1;
            // A child that wine could not run, or that ended with a status
            // no child body gives, is run once more in a fresh folder: the
            // faults are placed the same way each time, so a fault of the
            // commit ends the same way again, while one of the machine's
            // does not.
            for (int run = 0; run < 2; ++run) {
                dir.reset(new TempDir);
                const std::string root = *dir / "pkg";
                if (sc.hasOld) writeFiles(root, sc.before);
                Child child("CrashingCommitter", root, arg);
                status = child.wait();
                if (status == kCrashed || status == Committed || status == Refused || status == OtherError) break;
                std::cerr << sc.name << ", call " << k << ": the child " << child.what()
                          << (run == 0 ? "; running it once more" : "") << "\n";
            }
            ASSERT_EQ(status, crashes ? kCrashed : Committed);
            expectWholeAfterRecovery(*dir, sc, crashes);
            if (HasFailure()) return;
        }
    }
}

// Killed through TerminateProcess, as a user or the system ends a program:
// at whatever point of whichever commit, recovery leaves one whole version.
// The kills that land inside a commit are counted, and kills go on until
// enough have: kills that all fell between commits prove nothing.
TEST(WindowsProcesses, ACommitterKilledAtAnyMomentLeavesOneWholeVersion) {
    constexpr int kLeastKills = 5, kMostKills = 20, kWantedInClose = 3;
    const int delays[] = {0, 20, 60, 120, 250};
    int kills = 0, inClose = 0, recovered = 0;
    for (; kills < kMostKills && (kills < kLeastKills || inClose < kWantedInClose); ++kills) {
        const int delay = delays[kills % 5];
        SCOPED_TRACE("killed " + std::to_string(delay) + " ms after its first commit");
        TempDir dir;
        const std::string root = dir / "pkg";
        Files base{{"[Content_Types].xml", "<Types/>"}, {"version.xml", "0"}, {"copy/version.xml", "0"}};
        for (int i = 0; i < 40; ++i) base["carried/part" + std::to_string(i) + ".xml"] = "carried";
        writeFiles(root, base);
        SharedPhase phase;
        ASSERT_TRUE(phase.mapped()) << "no memory to share with the committer";
        Child child("EndlessCommitter", root, phase.handle());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(waitForFile(root + "-committed")) << "the committer never committed";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ASSERT_EQ(child.wait(0), -1) << "the committer ended before the kill";
        child.kill();
        inClose += phase.now() == Phase::Closing;
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        recovered += !recoverCommits(local, u16(dir.path()), u"pkg", false).empty();
        const Files after = contentOf(root);
        ASSERT_TRUE(after.count("version.xml")) << "no whole package after recovery";
        EXPECT_NE(after.at("version.xml"), "0");
        Files expected = base;
        expected["version.xml"] = expected["copy/version.xml"] = after.at("version.xml");
        EXPECT_EQ(after, expected) << "a mix of two versions";
        EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"pkg", "pkg-committed"}));
    }
    std::cout << kills << " kills: " << inClose << " inside a commit; recovery had folders to act on after "
              << recovered << "\n";
    EXPECT_GE(inClose, kWantedInClose) << "only " << inClose << " of " << kills << " kills landed inside a commit";
}

}  // namespace
}  // namespace testing
}  // namespace opc
