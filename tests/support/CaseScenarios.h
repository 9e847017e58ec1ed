// Part names that differ only in letter case, in one session and against
// parts found on disk, run through any FileSystemOps. Where the file system
// folds case, the second name of each clash is refused naming both parts and
// nothing changes; where it does not, both are parts, as they always were.
#pragma once

#include "PackageTestAccess.h"
#include "TempDir.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace opc {
namespace testing {

struct CaseStep {
    enum Kind { Create, Rewrite, Delete } kind;
    const char* part;
    const char* bytes = "";
    // Create: the part that a folding file system's refusal names; null: the
    // name clashes with nothing.
    const char* clashesWith = nullptr;
};

struct CaseScenario {
    const char* name;
    interfaces::OpenMode mode;
    std::map<std::string, std::string> before;  // the package found on disk (ReadWrite)
    std::vector<CaseStep> steps;
    bool unicode = false;  // the clash is one of non-ASCII letters
};

inline std::ostream& operator<<(std::ostream& os, const CaseScenario& s) {
    return os << s.name;
}

inline std::vector<CaseScenario> caseScenarios() {
    using interfaces::ReadWrite;
    using interfaces::Write;
    const std::string ct = "[Content_Types].xml";
    std::vector<CaseScenario> s;
    s.push_back({"FileInOneSession", Write, {},
                 {{CaseStep::Create, "/a.xml", "first"}, {CaseStep::Create, "/A.xml", "second", "/a.xml"}}});
    s.push_back({"FolderInOneSession", Write, {},
                 {{CaseStep::Create, "/word/a.xml", "a"},
                  {CaseStep::Create, "/WORD/b.xml", "B", "/word/a.xml"},
                  {CaseStep::Create, "/word/b.xml", "b"}}});
    s.push_back({"FileOverAFolder", Write, {},
                 {{CaseStep::Create, "/word/a.xml", "a"}, {CaseStep::Create, "/Word", "w", "/word/a.xml"}}});
    s.push_back({"FolderOverAFile", Write, {},
                 {{CaseStep::Create, "/readme", "r"}, {CaseStep::Create, "/README/x.xml", "x", "/readme"}}});
    s.push_back({"DeepFolder", Write, {},
                 {{CaseStep::Create, "/word/media/a.png", "a"},
                  {CaseStep::Create, "/word/MEDIA/b.png", "b", "/word/media/a.png"}}});
    s.push_back({"ContentTypesName", Write, {},
                 {{CaseStep::Create, "/[content_types].xml", "x", "/[Content_Types].xml"}}});
    s.push_back({"NonAsciiLetters", Write, {},
                 {{CaseStep::Create, "/\xC3\x9Cn\xC3\xAF.xml", "1"},
                  {CaseStep::Create, "/\xC3\xBCn\xC3\x8F.xml", "2", "/\xC3\x9Cn\xC3\xAF.xml"}},
                 true});
    s.push_back({"FoundFile", ReadWrite, {{ct, "<Types/>"}, {"a.xml", "old"}},
                 {{CaseStep::Create, "/A.xml", "new", "/a.xml"}}});
    s.push_back({"FoundFolder", ReadWrite, {{ct, "<Types/>"}, {"word/document.xml", "body"}},
                 {{CaseStep::Create, "/WORD/new.xml", "N", "/word/document.xml"},
                  {CaseStep::Create, "/word/new.xml", "n"}}});
    s.push_back({"FoundFileOverItsFolder", ReadWrite, {{ct, "<Types/>"}, {"word/document.xml", "body"}},
                 {{CaseStep::Create, "/Word", "w", "/word/document.xml"}}});
    s.push_back({"RewrittenFoundFile", ReadWrite, {{ct, "<Types/>"}, {"a.xml", "old"}},
                 {{CaseStep::Rewrite, "/a.xml", "rewritten"}, {CaseStep::Create, "/A.xml", "new", "/a.xml"}}});
    // A deleted part is not carried: its name is free again.
    s.push_back({"DeletedFoundFile", ReadWrite, {{ct, "<Types/>"}, {"a.xml", "old"}},
                 {{CaseStep::Delete, "/a.xml"}, {CaseStep::Create, "/A.xml", "new"}}});
    return s;
}

inline bool mentions(const std::string& message, const std::string& part) {
    return message.find("\"" + part + "\"") != std::string::npos;
}

// Runs sc on a package at root (nothing there yet) through fs. folds: fs
// takes names that differ in letter case for one.
inline void runCaseScenario(const CaseScenario& sc, FileSystemOps& fs, const std::string& root, bool folds) {
    SCOPED_TRACE(sc.name);
    for (const auto& f : sc.before) writeFile(root + "/" + f.first, f.second);
    std::map<std::string, std::string> expected = sc.before;
    if (sc.mode == interfaces::Write) expected = {{"[Content_Types].xml", ""}};
    {
        fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
        interfaces::IPhysicalPackage& api = pkg;
        api.open(sc.mode);
        const std::string staged = toUtf8(fspackage::TestAccess::tempRoot(pkg));
        const fspackage::FileSystemPartInfo info;
        for (const CaseStep& step : sc.steps) {
            const std::u16string name = fromUtf8(step.part);
            const std::string bytes = step.bytes;
            if (step.kind == CaseStep::Delete) {
                api.deletePart(name);
                expected.erase(step.part + 1);
                continue;
            }
            if (step.kind == CaseStep::Rewrite) {
                interfaces::IPhysicalPart* found = nullptr;
                for (auto* p : api.getParts())
                    if (p->getName() == name) found = p;
                ASSERT_NE(found, nullptr) << step.part;
                found->getOutputStream()->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                expected[step.part + 1] = bytes;
                continue;
            }
            const std::vector<std::string> stagedBefore = entriesBelow(staged);
            const std::size_t partsBefore = api.getParts().size();
            try {
                auto* out = api.createPart(name, u"", info)->getOutputStream();
                out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                EXPECT_FALSE(folds && step.clashesWith) << "accepted " << step.part << " beside " << step.clashesWith;
                expected[step.part + 1] = bytes;
            } catch (const Exception& e) {
                ASSERT_TRUE(folds && step.clashesWith) << "refused " << step.part << ": " << e.what();
                EXPECT_TRUE(mentions(e.what(), step.part) && mentions(e.what(), step.clashesWith)) << e.what();
                EXPECT_EQ(entriesBelow(staged), stagedBefore) << "a refused part changes nothing";
                EXPECT_EQ(api.getParts().size(), partsBefore);
            }
        }
        api.close(false);
    }
    EXPECT_EQ(snapshot(root), expected);
    // No folder beyond those the parts lie in: nothing of a refused part,
    // nothing of a probe.
    std::set<std::string> folders;
    for (const auto& f : expected)
        for (std::size_t slash = f.first.find('/'); slash != std::string::npos; slash = f.first.find('/', slash + 1))
            folders.insert(f.first.substr(0, slash + 1));
    for (const std::string& entry : entriesBelow(root)) {
        if (entry.back() == '/') {
            EXPECT_TRUE(folders.count(entry)) << "left over: " << entry;
        }
    }
    const std::string parent = root.substr(0, root.rfind('/'));
    EXPECT_EQ(listNames(parent), std::vector<std::string>{root.substr(root.rfind('/') + 1)}) << "beside the package";
}

}  // namespace testing
}  // namespace opc
