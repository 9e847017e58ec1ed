// Every FileSystemOps must agree on what "missing", "exists" and "denied"
// look like, or a test double drifts from the file system it stands for.
#include <opc/core/LocalFileSystemOps.h>

#include "CaseFoldingFileSystemOps.h"
#include "FaultInjectingFileSystemOps.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using opc::FileSystemOps;
using opc::LocalFileSystemOps;
using opc::testing::TempDir;
using opc::testing::u16;
using opc::testing::writeFile;

struct Subject {
    const char* name;
    std::function<std::unique_ptr<FileSystemOps>(FileSystemOps& local, const std::string& dir)> make;
};

const Subject kSubjects[] = {
    {"local", [](FileSystemOps&, const std::string&) { return std::unique_ptr<FileSystemOps>(new LocalFileSystemOps()); }},
    {"forwarding",
     [](FileSystemOps& local, const std::string&) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::ForwardingFileSystemOps(local));
     }},
    {"fault-injecting, no faults",
     [](FileSystemOps& local, const std::string&) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::FaultInjectingFileSystemOps(local));
     }},
    {"case-folding",
     [](FileSystemOps& local, const std::string& dir) {
         return std::unique_ptr<FileSystemOps>(new opc::testing::CaseFoldingFileSystemOps(local, dir));
     }},
};

class FileSystemContract : public ::testing::TestWithParam<Subject> {
protected:
    void SetUp() override { fs = GetParam().make(local, dir.path()); }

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
    fs->removeAll(missing, ec);
    EXPECT_FALSE(ec) << "removing nothing succeeds";
    try {
        fs->rename(missing, u16(dir / "elsewhere"));
        ADD_FAILURE() << "renamed nothing";
    } catch (const opc::Exception& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }
    std::vector<std::u16string> out;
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
    EXPECT_EQ(fs->getParentPath(u"/a"), u"/");
}

TEST_P(FileSystemContract, ErrorCodeFormsNeverThrowForBadText) {
    const std::u16string bad = u16(dir.path()) + u"/x" + char16_t(0xDFFF);
    boost::system::error_code ec;
    EXPECT_NO_THROW(fs->createFolders(bad, ec));
    EXPECT_TRUE(ec);
    EXPECT_NO_THROW(fs->removeAll(bad, ec));
    EXPECT_TRUE(ec);
    EXPECT_NO_THROW(fs->createOutputStream(bad, std::ios_base::out, ec));
    EXPECT_TRUE(ec);
}

TEST_P(FileSystemContract, ExclusiveCreationRefusesWhatIsThere) {
    boost::system::error_code ec;
    fs->createFolder(u16(dir / "folder"), ec);
    EXPECT_FALSE(ec) << ec.message();
    fs->createFile(u16(dir / "folder/file"), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs->isFolder(u16(dir / "folder/file")));
    fs->createFolder(u16(dir / "folder"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs->createFile(u16(dir / "folder/file"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs->createFile(u16(dir / "folder"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs->createFile(u16(dir / "missing/file"), ec);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    // A link is not followed: nothing appears where it leads.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    fs->createFile(u16(dir / "link"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    EXPECT_FALSE(fs->exists(u16(dir / "target")));
}

TEST_P(FileSystemContract, WhatIsNotARegularFileIsNoStream) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    boost::system::error_code ec;
    EXPECT_FALSE(fs->createInputStream(u16(dir / "fifo"), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::operation_not_supported);
    EXPECT_FALSE(fs->createInputStream(u16(dir.path()), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::operation_not_supported);
}

INSTANTIATE_TEST_SUITE_P(All, FileSystemContract, ::testing::ValuesIn(kSubjects),
                         [](const ::testing::TestParamInfo<Subject>& info) {
                             std::string n;
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                             return n;
                         });

}  // namespace
