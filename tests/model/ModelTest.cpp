/*
 * Generates sessions of package operations from numbered seeds, runs them and reports each failure
 * as the shortest failing session that shrinking finds. The regression tests below work without
 * seeds: they lay out files in a temporary folder or spell out a fixed session, drive the package
 * through one failure, and compare what is left on disk, or the run's result, with what must
 * survive. File-system faults come either from the session itself or from a fault-injecting layer
 * wrapped around the local file system.
 */
#include "Session.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FaultInjectingFileSystemOps.h"
#include "PackageTestAccess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace opc {
namespace model {
namespace {

// Consecutive seeds from first, so (1, 300) gives 1 to 300. Both session tests call this, so a
// seed from the environment runs once without faults and once with them.
std::vector<std::uint64_t> seeds(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(first + i);
    // One more from the environment, to replay or explore.
    if (const char* extra = std::getenv("OPC_MODEL_SEED"))
        if (*extra) out.push_back(std::strtoull(extra, nullptr, 0));
    // Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal; text that is no
    // number becomes seed 0.
    return out;
}

void runSeeds(const std::vector<std::uint64_t>& list, bool faults) {
    RunOptions options;
    options.faults = faults;
    std::size_t steps = 0, modelSteps = 0, failures = 0, faulted = 0;
    for (std::uint64_t seed : list) {
        const Session s = generateSession(seed, faults);
        const RunResult r = runSession(s, options);
        steps += r.steps;
        modelSteps += r.modelSteps;
        // Adds 1 for a session in which the model checked fewer steps than ran, which is how a
        // fault that hit shows up. Counted before the failure test, so failing sessions are
        // included.
        faulted += r.modelSteps < r.steps;
        if (r.failure.empty()) continue;
        // Shrinking takes the same options, so the smaller session runs under the same fault
        // setting. It is run again because the step number and message in r belong to the long
        // session.
        const Session small = shrink(s, options);
        const RunResult again = runSession(small, options);
        ADD_FAILURE() << "seed " << seed << (faults ? " (with faults)" : "") << ": step " << again.failedStep
                      << ": " << again.failure << "\nshortest failing session found (" << small.ops.size()
                      << " of " << s.ops.size() << " steps):\n"
                      << describe(small) << "replay: OPC_MODEL_SEED=" << seed;
        // The third failing seed ends the run, which bounds the time spent shrinking when one
        // defect breaks many seeds.
        if (++failures == 3) break;
    }
    std::cout << list.size() << " sessions, " << steps << " steps, " << modelSteps
              << " of them checked against the model; a fault hit in " << faulted << " sessions\n";
}

TEST(ModelSessions, RandomSessionsMatchTheModel) {
    runSeeds(seeds(1, 300), false);
}

// Seeds start at 100001, apart from the fault-free range; the fuzz corpus numbers its fault
// sessions from there too.
TEST(ModelSessions, SessionsWithFailingFileSystemKeepTheFolderWhole) {
    runSeeds(seeds(100001, 200), true);
}

using testing::u16;

// Regression cases found by the sessions above.

// A file at the package path is replaced by the new package folder; taking
// the file's mode (no search permission) made that folder impossible to enter.
// Write used to replace whatever was at the path on commit, a plain file or
// another program's folder included; now it replaces only a package it found.
TEST(ModelRegression, WriteOverSomethingThatIsNoPackageIsRefusedAndKeepsIt) {
    struct Case {
        const char* name;
        bool file;
    };
    for (const Case& c : {Case{"a file", true}, Case{"a folder of other files", false}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string root = dir / "pkg";
        // Either the package path is itself a file, or it is a folder whose only content is
        // thesis.txt.
        testing::writeFile(c.file ? root : root + "/thesis.txt", "mine");
        LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
        {
            // The inner scope destroys the package before the disk is examined, so the checks
            // below also cover what its destructor does.
            fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
            interfaces::IPhysicalPackage& api = fspackage::TestAccess::api(pkg);
            try {
                // The refusal must come from open itself, before any part is written or a commit
                // is tried.
                api.open(interfaces::Write);
                ADD_FAILURE() << "open(Write) accepted " << c.name;
            } catch (const Exception& e) {
                // Only this portion of the message is fixed; the reason around it may change,
                // while the error code may not.
                EXPECT_NE(std::string(e.what()).find("Cannot write package \"" + root + "\""), std::string::npos)
                    << e.what();
                EXPECT_EQ(e.code(), boost::system::errc::file_exists);
            }
        }
        if (c.file)
            EXPECT_EQ(testing::readFile(root), "mine");
        else
            EXPECT_EQ(testing::snapshot(root), (std::map<std::string, std::string>{{"thesis.txt", "mine"}}));
        // Nothing but the original entry may remain in the parent folder, so a staged folder left
        // behind would fail here.
        EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"pkg"});
    }
}

// In ReadWrite a part found on disk whose output stream could not be made
// was left among the new parts, and the commit then published it empty.
struct StreamFailure {
    // Becomes the end of the generated test name, so it must be unique and made of characters
    // googletest accepts there.
    const char* name;
    const char* part;
    testing::Fault fault;
    // The exact what() text expected, compared whole.
    std::string message;
};

// Lets googletest print the parameter by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const StreamFailure& f) {
    return os << f.name;
}

// Member order matters: root is built from dir, and fs wraps local, so each must be declared after
// what it uses. The constructor body can read before, since member initializers have run by then.
class FailedOutputStreamKeepsThePart : public ::testing::TestWithParam<StreamFailure> {
protected:
    FailedOutputStreamKeepsThePart()
        : root(dir / "pkg"), local(LocalFileSystemOps::Durability::None), fs(local) {
        for (const auto& f : before) testing::writeFile(root + "/" + f.first, f.second);
    }

    // Fails the stream of GetParam().part once, then runs the caller's steps.
    void session(bool retry) {
        fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
        interfaces::IPhysicalPackage& api = fspackage::TestAccess::api(pkg);
        api.open(interfaces::ReadWrite);
        interfaces::IPhysicalPart* part = nullptr;
        for (auto* p : api.getParts())
            if (p->getName() == u16(GetParam().part)) part = p;
        ASSERT_NE(part, nullptr);
        // Armed only after open and getParts, so the fault meets the stream request below and not
        // the loading of the package.
        fs.addFault(GetParam().fault);
        std::string message = "(none)";
        try {
            // Caught as std::exception because one case throws std::bad_alloc. If nothing is
            // thrown, the message stays "(none)" and the comparison fails.
            part->getOutputStream();
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, GetParam().message);
        if (retry) part->getOutputStream()->write("rewritten", 9);
        const fspackage::FileSystemPartInfo info;
        // Without a retry, this new part is the only change the session completes, so the commit
        // has something to publish beside the part that failed.
        api.createPart(u"/new.xml", u"text/xml", info)->getOutputStream()->write("N", 1);
        api.close(false);
    }

    testing::TempDir dir;
    const std::string root;
    LocalFileSystemOps local;
    testing::FaultInjectingFileSystemOps fs;
    // Keys are paths relative to root without a leading slash, the form snapshot returns.
    const std::map<std::string, std::string> before = {
        {"[Content_Types].xml", "<Types/>"}, {"a.xml", "precious"}, {"word/document.xml", "body"}};
};

TEST_P(FailedOutputStreamKeepsThePart, CommitCarriesItsOriginalBytes) {
    session(false);
    auto after = before;
    after["new.xml"] = "N";
    EXPECT_EQ(testing::snapshot(root), after);
}

TEST_P(FailedOutputStreamKeepsThePart, ARetryStillRewritesIt) {
    session(true);
    auto after = before;
    after["new.xml"] = "N";
    // Part names start with a slash and snapshot keys do not: "/a.xml" becomes "a.xml".
    after[std::string(GetParam().part).substr(1)] = "rewritten";
    EXPECT_EQ(testing::snapshot(root), after);
}

// The same through a fuzzed session: once a fault has hit, only the
// structural checks hold, and one of them is that untouched parts survive.
TEST(ModelRegression, FaultSessionKeepsAPartWhoseStreamFailed) {
    Session s;
    s.files = {{0, 30, 1}, {1, 40, 2}};  // [Content_Types].xml and a.xml
    // The fault is armed between listing the parts and the first write, so it strikes a part
    // already found on disk.
    s.ops = {{Kind::Open, 2},
             {Kind::GetParts},
             {Kind::Fault, faultTarget(testing::op::createNewOutputStreamIn), 0, 0, FaultEffect::Eio},
             {Kind::Write, 0, 10, 5, 7},
             {Kind::CtWrite, 0, 10, 5, 8},
             {Kind::Close, 0}};
    RunOptions options;
    options.faults = true;
    const RunResult r = runSession(s, options);
    // Guards the test itself: had the fault missed, an empty failure would prove nothing about a
    // failed stream.
    EXPECT_LT(r.modelSteps, r.steps) << "the fault never hit";
    EXPECT_EQ(r.failure, "") << describe(s);
}

// Fields of the fault not set here keep their defaults.
testing::Fault faultOn(const char* member, testing::FaultAction action = testing::FaultAction::Fail) {
    testing::Fault f;
    f.member = member;
    f.action = action;
    return f;
}

// The folder case needs a part in a subfolder: "/word/document.xml" requires "word" to be created,
// while "/a.xml" lies directly in the package folder.
INSTANTIATE_TEST_SUITE_P(
    ModelRegression, FailedOutputStreamKeepsThePart,
    ::testing::Values(
        StreamFailure{"FileNotCreated", "/a.xml", faultOn(testing::op::createNewOutputStreamIn),
                      "Failed to create or open file system output stream: part \"/a.xml\": Input/output error"},
        StreamFailure{"FolderNotCreated", "/word/document.xml", faultOn(testing::op::createFolderIn),
                      "Could not create directory structure for part output stream: part \"/word/document.xml\": "
                      "Input/output error"},
        StreamFailure{"OutOfMemory", "/a.xml",
                      faultOn(testing::op::createNewOutputStreamIn, testing::FaultAction::ThrowBadAlloc),
                      "std::bad_alloc"}),
    [](const ::testing::TestParamInfo<StreamFailure>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace model
}  // namespace opc
