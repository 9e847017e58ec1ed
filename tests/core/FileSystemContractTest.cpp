// Every FileSystemOps must agree on what "missing", "exists" and "denied"
// look like, or a test double drifts from the file system it stands for.
#include "WindowsCompat.h"
#include <opc/core/LocalFileSystemOps.h>

#include "CaseFoldingFileSystemOps.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"
#include "PowerCutFileSystemOps.h"
#include "TempDir.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using opc::FileSystemOps;
using opc::LocalFileSystemOps;
using opc::testing::TempDir;
using opc::testing::u16;
using opc::testing::writeFile;
namespace op = opc::testing::op;
namespace errc = boost::system::errc;

// How a call ended, as its caller sees it.
enum class Form {
    Answered,  // returned, ec clear
    Threw,     // an opc::Exception
    Reported,  // in its error_code argument
};

// Found by gtest when an EXPECT_EQ on two forms fails, so that the message reads "threw" or
// "reported" and not a bare number.
std::ostream& operator<<(std::ostream& os, Form f) {
    return os << (f == Form::Answered ? "answered" : f == Form::Threw ? "threw" : "reported");
}

// Where a double departs from the local file system on purpose, as its
// header says: the member's cases expect this instead, in every situation.
struct Difference {
    // Compared as text with Case::member, so it must be one of the op names that the cases use.
    const char* member;
    const char* why;
    Form form;
    errc::errc_t condition;
    const char* answer;  // "" for a call that threw
};

// One implementation that must pass the whole contract, with the departures it is allowed.
struct Subject {
    const char* name;
    // Called by SetUp for each test. Both arguments belong to the fixture and outlive the object
    // made here, so a double may keep a reference to local.
    std::function<std::unique_ptr<FileSystemOps>(FileSystemOps& local, const std::string& dir)> make;
    // Empty when the cases table holds as it stands. An entry replaces the expectation of all the
    // cases of its member, not of one situation.
    std::vector<Difference> differences;
};

// What the local disk itself does differently: Windows, and the portable
// POSIX calls, cannot swap two folders.
std::vector<Difference> localDifferences() {
#if defined(_WIN32)
    // This covers the missing and denied cases of exchange too: each of them then expects
    // not_supported in place of its own code.
    return {{op::exchange, "Windows cannot swap two folders", Form::Threw, errc::not_supported, ""}};
#elif defined(OPC_POSIX_PORTABLE)
    return {{op::exchange, "POSIX has no call that swaps two folders", Form::Threw, errc::not_supported, ""}};
#else
    return {};
#endif
}

// Each TEST_P below runs once for every entry. The names must still differ when only their letters
// and digits are left, because the test names are made from those.
const Subject kSubjects[] = {
    {"local", [](FileSystemOps&, const std::string&) { return std::unique_ptr<FileSystemOps>(new LocalFileSystemOps()); }, localDifferences()},
    {"forwarding",
     [](FileSystemOps& local, const std::string&) {
         return std::unique_ptr<FileSystemOps>(new opc::ForwardingFileSystemOps(local));
     },
     localDifferences()},
    {"fault-injecting, no faults",
     [](FileSystemOps& local, const std::string&) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::FaultInjectingFileSystemOps(local));
     },
     localDifferences()},
    {"case-folding",
     [](FileSystemOps& local, const std::string& dir) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::CaseFoldingFileSystemOps(local, dir));
     },
     localDifferences()},
    // Never cut here: until then it must pass for the disk it watches.
    {"power-cut, power on",
     [](FileSystemOps& local, const std::string& dir) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::PowerCutFileSystemOps(local, dir));
     },
     localDifferences()},
    {"no-exchange",
     [](FileSystemOps& local, const std::string&) {
         // The difference is written out here and not taken from localDifferences(), since this
         // double refuses the swap on every platform, also where the local disk can do it.
         return std::unique_ptr<FileSystemOps>(new opc::testing::NoExchangeFileSystemOps(local));
     },
     {{op::exchange, "stands for a file system that cannot swap two folders: refuses before looking",
       Form::Threw, errc::not_supported, ""}}},
};

// gtest uses this to show a test's parameter. Without it a struct like this one is printed as its
// raw bytes.
void PrintTo(const Subject& s, std::ostream* os) {
    *os << s.name;
}

// gtest makes a new fixture object for each test, so every test starts with a temporary folder and
// a file system object of its own.
class FileSystemContract : public ::testing::TestWithParam<Subject> {
protected:
    void SetUp() override { fs = GetParam().make(local, dir.path()); }

    // The order of these three members matters: fs may refer to local and to the folder, and
    // members are destroyed in reverse order, so fs goes first.
    TempDir dir;
    LocalFileSystemOps local;
    std::unique_ptr<FileSystemOps> fs;
};

TEST_P(FileSystemContract, MissingLooksMissingEverywhere) {
    const std::u16string missing = u16(dir / "missing");
    EXPECT_FALSE(fs->exists(missing));
    EXPECT_FALSE(fs->isFolder(missing));
    boost::system::error_code ec;
    EXPECT_FALSE(fs->createInputStream(missing, std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    // If the checks above held, ec still carries the missing-file error here, so this also shows
    // that a call that succeeds clears the code it is given.
    fs->removeAll(missing, ec);
    EXPECT_FALSE(ec) << "removing nothing succeeds";
    try {
        // Caught by hand because EXPECT_THROW would check the type alone, and the code inside the
        // exception is part of the contract.
        fs->rename(missing, u16(dir / "elsewhere"));
        ADD_FAILURE() << "renamed nothing";
    } catch (const opc::Exception& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }
    std::vector<std::u16string> out;
    // A missing folder must not pass for an empty one: the call throws and does not just leave out
    // empty.
    EXPECT_THROW(fs->getFiles(missing, out, true), opc::Exception);
}

TEST_P(FileSystemContract, FilesAndFoldersAreToldApart) {
    writeFile(dir / "f", "x");
    EXPECT_TRUE(fs->exists(u16(dir / "f")));
    EXPECT_FALSE(fs->isFolder(u16(dir / "f")));
    EXPECT_TRUE(fs->exists(u16(dir.path())));
    EXPECT_TRUE(fs->isFolder(u16(dir.path())));
}

TEST_P(FileSystemContract, PathsJoinAndSplitAtOneSeparator) {
    EXPECT_EQ(fs->appendPath(u"/a/b", u"c/d.xml"), u"/a/b/c/d.xml");
    EXPECT_EQ(fs->getParentPath(u"/a/b/c.xml"), u"/a/b");
    // At the top the parent is the root "/" itself, not an empty text, although cutting "/a"
    // before its last separator would leave nothing.
    EXPECT_EQ(fs->getParentPath(u"/a"), u"/");
}

TEST_P(FileSystemContract, ErrorCodeFormsNeverThrowForBadText) {
    // 0xDFFF is the second half of a surrogate pair without its first half, so the text is not
    // valid UTF-16 and has no UTF-8 form. That failure must arrive in ec like one from the disk.
    const std::u16string bad = u16(dir.path()) + u"/x" + char16_t(0xDFFF);
    boost::system::error_code ec;
    EXPECT_NO_THROW(fs->createFolders(bad, ec));
    EXPECT_TRUE(ec);
    EXPECT_NO_THROW(fs->removeAll(bad, ec));
    EXPECT_TRUE(ec);
    EXPECT_NO_THROW(fs->createOutputStream(bad, std::ios_base::out, ec));
    EXPECT_TRUE(ec);
}

// Each member in each situation: what it answers, or the form and code of
// its failure. "denied" is the kernel's own refusal: the case runs in a
// folder nobody may enter, on a thread without the capabilities that would
// let root in anyway.

struct Outcome {
    // The default stands for a call that came back without trouble; throwing() and reporting()
    // change it only on a failure.
    Form form = Form::Answered;
    boost::system::error_code code;
    std::string message;  // of an exception
    std::string answer;   // what the call gave or left on disk; "null" for a stream not made
};

// The folder a case starts from: "file", "folder/inner.xml", "model" (mode
// 0750), and the same file and folder inside "locked", which lock() makes a
// folder nobody may enter.
class Scene {
public:
    // Builds the same file and folder twice, at the top and in "locked", so that a denied case can
    // use the same entries as the others. The folder stays open until lock() is called, since
    // nothing could be written into it afterwards.
    Scene() {
        for (const char* base : {"", "locked/"}) {
            writeFile(dir / base + "file", "bytes");
            writeFile(dir / base + "folder/inner.xml", "inner");
        }
        // The file is there to bring its folder into being. The mode 0750 set next can be told
        // from the 0755 of the common umask 022 and from the 0700 of a private folder, so a copied
        // mode is recognised.
        writeFile(dir / "model/x", "");
        ::chmod((dir / "model").c_str(), 0750);
    }
    // TempDir makes it removable again.
    void lock() { ::chmod((dir / "locked").c_str(), 0); }
    std::string operator/(const std::string& rel) const { return dir / rel; }

private:
    TempDir dir;
};

// What is at path, seen directly: "nothing", "file: BYTES" or "folder MODE".
std::string onDisk(const std::string& path) {
    // lstat does not follow a symbolic link, so a link is shown as "other" and not as the file it
    // leads to.
    struct stat st;
    // Any failure lands here, a refusal as well as a missing entry, so "nothing" proves absence
    // only where the caller may enter the folder.
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISREG(st.st_mode)) return "file: " + opc::testing::readFile(path);
    // The mask 07777 leaves at most four octal digits, so with the closing zero five of these
    // bytes are used. It keeps the set-id and sticky bits along with the permissions.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(S_ISDIR(st.st_mode) ? "folder " : "other ") + mode;
}

// Runs a call that tells of failure by throwing and turns the result into an Outcome. When body
// throws, answer is never assigned, which is why the cases expected to throw have "" as their
// answer. An exception of another type is not caught here and fails the test.
Outcome throwing(const std::function<std::string()>& body) {
    Outcome o;
    try {
        o.answer = body();
    } catch (const opc::Exception& e) {
        o.form = Form::Threw;
        o.code = e.code();
        o.message = e.what();
    }
    return o;
}

// The counterpart of throwing() for members that fill in an error code. The answer is kept beside
// a failure, so that a stream case can expect both the code and "null". The callers do not catch
// exceptions, so a member that throws in spite of its error_code argument fails the test.
Outcome reporting(const boost::system::error_code& ec, std::string answer) {
    Outcome o;
    o.answer = std::move(answer);
    if (ec) {
        o.form = Form::Reported;
        o.code = ec;
    }
    return o;
}

using Paths = std::vector<std::string>;  // absolute, UTF-8

// One row of the contract: a call, the situation it meets and what must come of it.
struct Case {
    const char* member;     // as the fault-injecting double records it
    // The exact text "denied" sends the row to MembersAgreeOnDenied, which locks the scene first;
    // any other text leaves it to MembersAgreeOnMissingAndExisting.
    const char* situation;  // "missing", "exists", "denied" or a closer description
    // In the order in which call reads them: for copy and rename the source comes before the
    // destination.
    Paths paths;            // relative to the scene; "denied" ones lie in "locked"
    // Gets the paths already made absolute, and looks at the disk itself when its answer needs
    // that.
    std::function<Outcome(FileSystemOps&, const Paths&)> call;
    Form form;
    errc::errc_t condition;  // of a failure
    std::string answer;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.member << ", " << c.situation;
}

// Matches the whole text. A row described as "denied, a file" would count as an ordinary one and
// run with the folder still open.
bool denied(const Case& c) {
    return std::string(c.situation) == "denied";
}

// Goes through throwing() although the table expects an answer even for a denied path, so that a
// double that throws here is reported as a wrong form.
Outcome callExists(FileSystemOps& fs, const Paths& p) {
    return throwing([&] { return fs.exists(u16(p[0])) ? "true" : "false"; });
}
Outcome callIsFolder(FileSystemOps& fs, const Paths& p) {
    return throwing([&] { return fs.isFolder(u16(p[0])) ? "true" : "false"; });
}
Outcome callGetFiles(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        std::vector<std::u16string> out;
        fs.getFiles(u16(p[0]), out, true);
        std::string names;
        // getFiles gives whole paths, so the folder and the separator after it are cut off: a path
        // ending in "folder/inner.xml" becomes "inner.xml ". The folder listed holds one file, so
        // the answer does not depend on the order of the list.
        for (const auto& f : out) names += opc::toUtf8(f).substr(p[0].size() + 1) + " ";
        return names;
    });
}
Outcome callCreateFolders(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.createFolders(u16(p[0]));
        return onDisk(p[0]).substr(0, 6);  // the mode is the umask's
    });
}
Outcome callCreateFoldersEc(FileSystemOps& fs, const Paths& p) {
    boost::system::error_code ec;
    fs.createFolders(u16(p[0]), ec);
    // The disk is looked at only after a success; a failed call answers "", as the table expects.
    return reporting(ec, ec ? "" : onDisk(p[0]).substr(0, 6));
}
// Unlike the other folder makers this one keeps the mode in its answer: "folder 0700" is the
// promise being checked, whatever the umask is.
Outcome callCreatePrivateFolder(FileSystemOps& fs, const Paths& p) {
    boost::system::error_code ec;
    fs.createPrivateFolder(u16(p[0]), ec);
    return reporting(ec, ec ? "" : onDisk(p[0]));
}
// The first path is the folder changed and the second its model, so "folder" ends as "folder
// 0750", the mode of "model".
Outcome callAdoptFolderPermissions(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.adoptFolderPermissions(u16(p[0]), u16(p[1]));
        return onDisk(p[0]);
    });
}
// The answer shows the destination. When "file" is copied over "folder/inner.xml" it must read
// "file: bytes", where the old content was "inner".
Outcome copyWith(opc::ExistsMode mode, FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.copy(u16(p[0]), u16(p[1]), mode);
        return onDisk(p[1]);
    });
}
Outcome callCopy(FileSystemOps& fs, const Paths& p) {
    return copyWith(opc::ExistsMode::Fail, fs, p);
}
Outcome callCopyOverwriting(FileSystemOps& fs, const Paths& p) {
    return copyWith(opc::ExistsMode::Overwrite, fs, p);
}
// Looks at both ends, because a rename that copied and left the source would otherwise pass.
// "nothing, file: bytes" means that the entry really moved.
Outcome callRename(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.rename(u16(p[0]), u16(p[1]));
        return onDisk(p[0]) + ", " + onDisk(p[1]);
    });
}
Outcome callExchange(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.exchange(u16(p[0]), u16(p[1]));
        // Six characters tell the kinds apart without the mode or the content: "folder" for a
        // folder and "file: " for a file. The succeeding case swaps a file with a folder, so the
        // kinds alone show that both moved.
        return onDisk(p[0]).substr(0, 6) + ", " + onDisk(p[1]).substr(0, 6);
    });
}
// Whether the bytes have reached the disk cannot be seen from here. The answer shows just that the
// call succeeded and left the content as it was.
Outcome callSyncFile(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.syncFile(u16(p[0]));
        return onDisk(p[0]);
    });
}
Outcome callSyncFolder(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.syncFolder(u16(p[0]));
        return onDisk(p[0]).substr(0, 6);
    });
}
Outcome callGetEntries(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        std::vector<std::u16string> out;
        fs.getEntries(u16(p[0]), out);
        std::string names;
        // The entries come as bare names, not as paths like those of getFiles, so nothing is cut
        // off.
        for (const auto& n : out) names += opc::toUtf8(n) + " ";
        return names;
    });
}
// The handle must recognise the path it was opened at. It is local to the lambda, so it is gone
// before the scene removes its folder.
Outcome callOpenFolder(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        const auto held = fs.openFolder(u16(p[0]), FileSystemOps::LockMode::Exclusive, std::chrono::seconds(1));
        return std::string(held->isAt(u16(p[0])) ? "held" : "elsewhere");
    });
}
Outcome callRemoveAll(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        fs.removeAll(u16(p[0]));
        return onDisk(p[0]);
    });
}
Outcome callRemoveAllEc(FileSystemOps& fs, const Paths& p) {
    boost::system::error_code ec;
    fs.removeAll(u16(p[0]), ec);
    return reporting(ec, ec ? "" : onDisk(p[0]));
}
// The iterators take every byte, white space included. A null stream answers "null", which keeps
// it apart from an empty file, whose answer would be "".
Outcome callCreateInputStream(FileSystemOps& fs, const Paths& p) {
    boost::system::error_code ec;
    const auto in = fs.createInputStream(u16(p[0]), std::ios_base::in | std::ios_base::binary, ec);
    if (!in) return reporting(ec, "null");
    return reporting(ec, std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()));
}
// "new" is shorter than the "bytes" already in the file, so a stream that did not truncate would
// leave "newes" and fail the case. The stream is let go before the file is read back.
Outcome callCreateOutputStream(FileSystemOps& fs, const Paths& p) {
    boost::system::error_code ec;
    auto out = fs.createOutputStream(u16(p[0]), std::ios_base::out | std::ios_base::binary, ec);
    if (!out) return reporting(ec, "null");
    *out << "new" << std::flush;
    out.reset();
    return reporting(ec, onDisk(p[0]));
}
// A generated name cannot be written in the table, so a good one is reduced to "a fresh name": it
// lies inside the given path, starts with the prefix and is not on disk. A name that fails this is
// returned as it is, so that the failed check shows it. The path itself need not exist.
Outcome callGetTempName(FileSystemOps& fs, const Paths& p) {
    return throwing([&] {
        const std::string name = opc::toUtf8(fs.getTempName(u16(p[0])));
        const std::string prefix = p[0] + "/" + LocalFileSystemOps::tempNamePrefix();
        const bool fresh = name.compare(0, prefix.size(), prefix) == 0 && onDisk(name) == "nothing";
        return fresh ? std::string("a fresh name") : name;
    });
}

const Form A = Form::Answered, T = Form::Threw, R = Form::Reported;
// The condition is compared only where a failure is expected, so none merely fills its column in
// the rows that succeed.
const errc::errc_t none = errc::success, absent = errc::no_such_file_or_directory,
                   refused = errc::permission_denied;

// Built on the first call and never changed, so pointers into it stay valid. Apart from exists and
// isFolder, a member needs both a denied row and a row that succeeds:
// AFaultLooksLikeTheLocalDenial compares one with the other and fails when either is lacking.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        // A path that cannot be examined counts as absent.
        {op::exists, "missing", {"missing"}, callExists, A, none, "false"},
        {op::exists, "exists", {"file"}, callExists, A, none, "true"},
        {op::exists, "denied", {"locked/file"}, callExists, A, none, "false"},
        {op::isFolder, "missing", {"missing"}, callIsFolder, A, none, "false"},
        {op::isFolder, "exists", {"folder"}, callIsFolder, A, none, "true"},
        {op::isFolder, "exists, a file", {"file"}, callIsFolder, A, none, "false"},
        {op::isFolder, "denied", {"locked/folder"}, callIsFolder, A, none, "false"},

        {op::getFiles, "missing", {"missing"}, callGetFiles, T, absent, ""},
        {op::getFiles, "exists", {"folder"}, callGetFiles, A, none, "inner.xml "},
        {op::getFiles, "denied", {"locked/folder"}, callGetFiles, T, refused, ""},

        {op::createFolders, "missing, two deep", {"missing/new"}, callCreateFolders, A, none, "folder"},
        {op::createFolders, "exists", {"folder"}, callCreateFolders, A, none, "folder"},
        {op::createFolders, "exists, a file", {"file"}, callCreateFolders, T, errc::not_a_directory, ""},
        {op::createFolders, "denied", {"locked/new"}, callCreateFolders, T, refused, ""},
        {op::createFoldersEc, "missing, two deep", {"missing/new"}, callCreateFoldersEc, A, none, "folder"},
        {op::createFoldersEc, "exists", {"folder"}, callCreateFoldersEc, A, none, "folder"},
        {op::createFoldersEc, "exists, a file", {"file"}, callCreateFoldersEc, R, errc::not_a_directory, ""},
        {op::createFoldersEc, "denied", {"locked/new"}, callCreateFoldersEc, R, refused, ""},

        {op::createPrivateFolder, "missing, two deep", {"missing/new"}, callCreatePrivateFolder, A, none,
         "folder 0700"},
        {op::createPrivateFolder, "exists", {"folder"}, callCreatePrivateFolder, R, errc::file_exists, ""},
        {op::createPrivateFolder, "denied", {"locked/new"}, callCreatePrivateFolder, R, refused, ""},

        {op::adoptFolderPermissions, "missing", {"missing", "model"}, callAdoptFolderPermissions, T, absent, ""},
        {op::adoptFolderPermissions, "exists", {"folder", "model"}, callAdoptFolderPermissions, A, none,
         "folder 0750"},
        {op::adoptFolderPermissions, "denied", {"locked/folder", "model"}, callAdoptFolderPermissions, T, refused,
         ""},

        {op::copy, "missing source", {"missing", "copy"}, callCopy, T, absent, ""},
        {op::copy, "missing destination", {"file", "copy"}, callCopy, A, none, "file: bytes"},
        {op::copy, "exists", {"file", "folder/inner.xml"}, callCopy, T, errc::file_exists, ""},
        {op::copy, "exists, overwritten", {"file", "folder/inner.xml"}, callCopyOverwriting, A, none,
         "file: bytes"},
        {op::copy, "denied", {"file", "locked/copy"}, callCopy, T, refused, ""},

        {op::rename, "missing", {"missing", "elsewhere"}, callRename, T, absent, ""},
        {op::rename, "missing destination", {"file", "moved"}, callRename, A, none, "nothing, file: bytes"},
        // Never over what is there: a commit must not replace another writer's package.
        {op::rename, "exists", {"file", "folder/inner.xml"}, callRename, T, errc::file_exists, ""},
        {op::rename, "denied", {"locked/file", "elsewhere"}, callRename, T, refused, ""},

        {op::exchange, "missing", {"file", "missing"}, callExchange, T, absent, ""},
        {op::exchange, "exists", {"file", "folder"}, callExchange, A, none, "folder, file: "},
        {op::exchange, "denied", {"locked/file", "file"}, callExchange, T, refused, ""},

        {op::syncFile, "missing", {"missing"}, callSyncFile, T, absent, ""},
        {op::syncFile, "exists", {"file"}, callSyncFile, A, none, "file: bytes"},
        {op::syncFile, "denied", {"locked/file"}, callSyncFile, T, refused, ""},
        {op::syncFolder, "missing", {"missing"}, callSyncFolder, T, absent, ""},
        {op::syncFolder, "exists", {"folder"}, callSyncFolder, A, none, "folder"},
        {op::syncFolder, "denied", {"locked/folder"}, callSyncFolder, T, refused, ""},

        {op::getEntries, "missing", {"missing"}, callGetEntries, T, absent, ""},
        {op::getEntries, "exists", {"folder"}, callGetEntries, A, none, "inner.xml "},
        {op::getEntries, "denied", {"locked/folder"}, callGetEntries, T, refused, ""},

        {op::openFolder, "missing", {"missing"}, callOpenFolder, T, absent, ""},
        {op::openFolder, "exists", {"folder"}, callOpenFolder, A, none, "held"},
        {op::openFolder, "denied", {"locked/folder"}, callOpenFolder, T, refused, ""},

        // Nothing at the path is success.
        {op::removeAll, "missing", {"missing"}, callRemoveAll, A, none, "nothing"},
        {op::removeAll, "exists", {"folder"}, callRemoveAll, A, none, "nothing"},
        {op::removeAll, "denied", {"locked/folder"}, callRemoveAll, T, refused, ""},
        {op::removeAllEc, "missing", {"missing"}, callRemoveAllEc, A, none, "nothing"},
        {op::removeAllEc, "exists", {"folder"}, callRemoveAllEc, A, none, "nothing"},
        {op::removeAllEc, "denied", {"locked/folder"}, callRemoveAllEc, R, refused, ""},

        {op::createInputStream, "missing", {"missing"}, callCreateInputStream, R, absent, "null"},
        {op::createInputStream, "exists", {"file"}, callCreateInputStream, A, none, "bytes"},
        {op::createInputStream, "denied", {"locked/file"}, callCreateInputStream, R, refused, "null"},
        {op::createOutputStream, "missing", {"missing"}, callCreateOutputStream, A, none, "file: new"},
        {op::createOutputStream, "missing folder", {"missing/file"}, callCreateOutputStream, R, absent, "null"},
        {op::createOutputStream, "exists, truncated", {"file"}, callCreateOutputStream, A, none, "file: new"},
        {op::createOutputStream, "denied", {"locked/file"}, callCreateOutputStream, R, refused, "null"},

        {op::getTempName, "missing", {"missing"}, callGetTempName, A, none, "a fresh name"},
        {op::getTempName, "exists", {"folder"}, callGetTempName, A, none, "a fresh name"},
        {op::getTempName, "denied", {"locked/folder"}, callGetTempName, T, refused, ""},
    };
    return c;
}

// The paths lie in the scene's own temporary folder, so they are of use only while that scene
// lives.
Paths absolute(const Scene& scene, const Case& c) {
    Paths out;
    for (const std::string& rel : c.paths) out.push_back(scene / rel);
    return out;
}

// A failure is an opc::Exception or an error code as the case says; an
// exception's message names a path of the call and ends with the code's text.
void expectOutcome(const Outcome& got, const Case& c, Form form, errc::errc_t condition, const Paths& paths,
                   const std::string& subject) {
    // These checks do not stop the test, so one wrong case does not hide the cases after it. The
    // exception's message is added because it tells why a call failed that should have succeeded.
    EXPECT_EQ(got.form, form) << subject << ": " << c << ": " << got.message;
    if (form != Form::Answered) {
        // Compares a code with a portable condition and not number with number, so a system's own
        // code matches when its category maps it there, as Windows' access-denied error maps to
        // permission_denied.
        EXPECT_EQ(got.code, condition) << subject << ": " << c << ": " << got.code.message();
    }
#if defined(_WIN32)
    // No mode bits there: "folder 0700" is a folder like any other.
    const auto folderOnly = [](const std::string& a) { return a.compare(0, 7, "folder ") == 0 ? "folder" : a; };
    EXPECT_EQ(folderOnly(got.answer), folderOnly(c.answer)) << subject << ": " << c;
#else
    EXPECT_EQ(got.answer, c.answer) << subject << ": " << c;
#endif
    // A code reported through an argument has no message, so the checks below are for exceptions
    // alone.
    if (got.form != Form::Threw) return;
    bool named = false;
    // One of the paths is enough: a failed copy or rename may name its source or its destination.
    for (const std::string& p : paths) named = named || got.message.find(p) != std::string::npos;
    EXPECT_TRUE(named) << subject << ": " << c << ": " << got.message;
    const std::string end = ": " + got.code.message();
    // The size is checked first because the subtraction is unsigned: for a message shorter than
    // end it would wrap round to a huge position, and compare would throw.
    EXPECT_TRUE(got.message.size() >= end.size() &&
                got.message.compare(got.message.size() - end.size(), end.size(), end) == 0)
        << subject << ": " << c << ": " << got.message;
}

// The case as the subject must meet it: a difference in its table replaces
// what the local file system does.
Case asFor(const Subject& s, const Case& c) {
    Case expected = c;
    for (const Difference& d : s.differences)
        if (c.member == std::string(d.member)) {
            // Only the expected result changes; the call and its paths stay. For the no-exchange
            // double, swapping "file" with "missing" expects not_supported where the table says
            // no_such_file_or_directory.
            expected.form = d.form;
            expected.condition = d.condition;
            expected.answer = d.answer;
        }
    return expected;
}

TEST_P(FileSystemContract, MembersAgreeOnMissingAndExisting) {
    // Members for which a difference changed the expected form or answer of some case, checked
    // against the subject's table at the end.
    std::set<std::string> replaced;
    for (const Case& c : cases()) {
        if (denied(c)) continue;
        // A new scene for each case, because calls such as rename and removeAll change what the
        // next case would find.
        const Scene scene;
        const Paths paths = absolute(scene, c);
        const Case expected = asFor(GetParam(), c);
        // A change of condition alone does not count. For exchange the "exists" case is enough: it
        // goes from answering "folder, file: " to throwing with "".
        if (expected.form != c.form || expected.answer != c.answer) replaced.insert(c.member);
        expectOutcome(c.call(*fs, paths), expected, expected.form, expected.condition, paths, GetParam().name);
    }
    // Keeps the tables honest: an entry whose member is misspelt, or that says what the cases say
    // already, is reported here.
    for (const Difference& d : GetParam().differences)
        EXPECT_EQ(replaced.count(d.member), 1u) << d.member << ": a difference that changes no case";
}

TEST_P(FileSystemContract, MembersAgreeOnDenied) {
    // An empty body tries out whether the thread can give up its capabilities at all, before any
    // scene is built.
    if (!opc::testing::runUnprivileged([] {}))
        GTEST_SKIP() << "running as root and this thread's capabilities cannot be cleared, so no folder "
                        "can be denied to it: the denied cases did not run";
    for (const Case& c : cases()) {
        if (!denied(c)) continue;
        Scene scene;
        const Paths paths = absolute(scene, c);
        // Locked after the scene is filled and before the call, so that the refusal comes from the
        // kernel and not from a double.
        scene.lock();
        Outcome got;
        // Asserted, because a call that never ran would leave got at its defaults, which read as
        // answered with an empty answer. The checks follow outside, with the thread's usual
        // rights.
        ASSERT_TRUE(opc::testing::runUnprivileged([&] { got = c.call(*fs, paths); }));
        const Case expected = asFor(GetParam(), c);
        expectOutcome(got, expected, expected.form, expected.condition, paths, GetParam().name);
    }
}

// A fault injected into a call that would succeed is reported the way the
// local file system reports the same member denied. Not for exists and
// isFolder: the local one answers false for a path it cannot examine, while
// the double throws (package tests use that to make open fail half-way).
TEST(FileSystemContractInjected, AFaultLooksLikeTheLocalDenial) {
    // The members that still have to be compared. Each is taken off once a succeeding case of it
    // has been run with a fault, so whatever is left was never tested.
    std::set<std::string> unchecked;
    for (const Case& c : cases())
        if (denied(c) && c.member != std::string(op::exists) && c.member != std::string(op::isFolder))
            unchecked.insert(c.member);
    for (const Case& c : cases()) {
        const std::string member = c.member;
        // A case that fails by itself is passed over: its own error could not be told from the
        // injected one.
        if (c.form != Form::Answered || member == op::exists || member == op::isFolder) continue;
        const Case* denial = nullptr;
        for (const Case& d : cases())
            if (d.member == member && denied(d)) denial = &d;
        ASSERT_NE(denial, nullptr) << c << ": no denied case to compare with";

        // This scene is never locked, so the injected fault is the only thing that can refuse the
        // call.
        const Scene scene;
        const Paths paths = absolute(scene, c);
        LocalFileSystemOps local;
        opc::testing::FaultInjectingFileSystemOps faulty(local);
        opc::testing::Fault fault;
        fault.member = member;
        // EACCES in the generic category equals errc::permission_denied, the condition that the
        // denied rows expect.
        fault.code = boost::system::error_code(EACCES, boost::system::generic_category());
        faulty.addFault(fault);
        // Form and answer come from the denied row, for instance "null" for a stream. The
        // situation comes from the row being run, so that a failure message names the right case.
        Case expected = *denial;
        expected.situation = c.situation;
        expectOutcome(c.call(faulty, paths), expected, denial->form, refused, paths, "fault-injecting, failing");
        // Shows that the call went through the member named in its row, and exactly once. With no
        // hit the fault would have had no part in the result.
        EXPECT_EQ(faulty.faultsHit(), 1u) << c;
        unchecked.erase(member);
    }
    // The text after << is evaluated only when the check fails, so begin() is never dereferenced
    // on an empty set.
    EXPECT_TRUE(unchecked.empty()) << *unchecked.begin() << " has no case that succeeds";
}

TEST_P(FileSystemContract, ExclusiveCreationRefusesWhatIsThere) {
    OPC_SKIP_ON_WINDOWS("it needs a symbolic link");
    boost::system::error_code ec;
    fs->createFolder(u16(dir / "folder"), ec);
    EXPECT_FALSE(ec) << ec.message();
    fs->createFile(u16(dir / "folder/file"), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs->isFolder(u16(dir / "folder/file")));
    // Unlike createFolders, which accepts a folder that is already there, createFolder must report
    // it: callers rely on the refusal to learn that a name is taken.
    fs->createFolder(u16(dir / "folder"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs->createFile(u16(dir / "folder/file"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs->createFile(u16(dir / "folder"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    // Folders on the way are not made: the file system reports the missing parent instead.
    fs->createFile(u16(dir / "missing/file"), ec);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    // A link is not followed: nothing appears where it leads.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // The link's target does not exist, so a create that followed the link would succeed and make
    // "target". The refusal has to come from the link itself.
    fs->createFile(u16(dir / "link"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    EXPECT_FALSE(fs->exists(u16(dir / "target")));
}

// Opening a named pipe for reading normally waits until a writer comes, so a plain open would hang
// here. The kind has to be found out without waiting.
TEST_P(FileSystemContract, WhatIsNotARegularFileIsNoStream) {
    OPC_SKIP_ON_WINDOWS("it needs a named pipe");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    boost::system::error_code ec;
    EXPECT_FALSE(fs->createInputStream(u16(dir / "fifo"), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::operation_not_supported);
    // On POSIX a folder can be opened for reading and fails only at the first read, so it has to
    // be refused when the stream is made.
    EXPECT_FALSE(fs->createInputStream(u16(dir.path()), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::operation_not_supported);
}

INSTANTIATE_TEST_SUITE_P(All, FileSystemContract, ::testing::ValuesIn(kSubjects),
                         [](const ::testing::TestParamInfo<Subject>& subject) {
                             // gtest accepts letters, digits and underscores in a test name and
                             // stops on a duplicate. "fault-injecting, no faults" becomes
                             // "faultinjectingnofaults". The cast to unsigned char is needed
                             // because isalnum is undefined for negative values.
                             std::string n;
                             for (char c : std::string(subject.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                             return n;
                         });

}  // namespace
