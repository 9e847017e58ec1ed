// A package folder in a fresh temporary folder, and small helpers to drive a
// package through its contract.
#pragma once

#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "PackageTestAccess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace opc {
namespace testing {

using Files = std::map<std::string, std::string>;

// Reads until the stream reports end of data. The small default chunk makes longer content take
// several reads: the ten bytes "0123456789" come as 7 and then 3, and append takes only the count
// that read returned.
inline std::string readAll(interfaces::IPhysicalInputStream* in, std::streamsize chunk = 7) {
    std::string out;
    std::vector<char> buf(static_cast<std::size_t>(chunk));
    while (!in->eof()) out.append(buf.data(), static_cast<std::size_t>(in->read(buf.data(), chunk)));
    return out;
}

// Must return void, as ASSERT_EQ requires. A short write ends only this helper: the calling test
// is marked failed but runs on.
inline void writeAll(interfaces::IPhysicalOutputStream* out, const std::string& bytes) {
    ASSERT_EQ(out->write(bytes.data(), static_cast<std::streamsize>(bytes.size())),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> names(const std::vector<interfaces::IPhysicalPart*>& parts) {
    std::vector<std::string> out;
    for (auto* p : parts) out.push_back(toUtf8(p->getName()));
    return out;
}

// The message of the opc::Exception that f throws, or "" when it throws none.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        // Only opc::Exception is turned into a message; another type, such as std::out_of_range,
        // passes through to the test.
        return e.what();
    }
    return "";
}

class PackageTest : public ::testing::Test {
protected:
    PackageTest() : root(dir / "pkg"), fs(LocalFileSystemOps::Durability::None) {}

    void makePackage(const Files& files) {
        for (const auto& f : files) writeFile(root + "/" + f.first, f.second);
    }
    static Files withContentTypes(Files files) {
        // emplace leaves an entry the caller has already given under that name untouched.
        files.emplace("[Content_Types].xml", "<Types/>");
        return files;
    }

    fspackage::FileSystemPhysicalPackage& package() {
        // Built on first use, so a test can lay out files beforehand; after pkg.reset() the next
        // call builds a new package on the same folder.
        if (!pkg) pkg.reset(new fspackage::FileSystemPhysicalPackage(u16(root), fs));
        return *pkg;
    }
    interfaces::IPhysicalPackage& api() { return package(); }

    interfaces::IPhysicalPart* find(const std::string& name) {
        for (auto* p : api().getParts())
            if (toUtf8(p->getName()) == name) return p;
        return nullptr;
    }
    interfaces::IPhysicalPart* create(const std::string& name) {
        return api().createPart(u16(name), u"application/xml", info);
    }
    Files onDisk() const { return snapshot(root); }
    // Names beside the package folder, which only the package itself may add to.
    // On Windows a staged folder's lock file is beside it (named by the
    // folder's identity): left out while a staged folder is there.
    std::vector<std::string> besidePackage() const {
        const std::vector<std::string> all = listNames(dir.path());
        const bool staged = std::any_of(all.begin(), all.end(), [](const std::string& n) {
            return n.rfind(".opc-tmp-", 0) == 0 && n.find("-s-") != std::string::npos;
        });
        std::vector<std::string> out;
        for (const auto& n : all)
            if (n != "pkg" && !(staged && n.rfind(".opc-lock-", 0) == 0)) out.push_back(n);
        return out;
    }
    std::string stagedRoot() { return toUtf8(fspackage::TestAccess::tempRoot(package())); }

    // Members are destroyed in reverse order: pkg goes first, while the file system it refers to
    // and the temporary folder around its files still exist. root is built from dir, so dir must
    // be declared before it.
    TempDir dir;
    const std::string root;
    LocalFileSystemOps fs;
    const fspackage::FileSystemPartInfo info;
    std::unique_ptr<fspackage::FileSystemPhysicalPackage> pkg;
};

}  // namespace testing
}  // namespace opc
