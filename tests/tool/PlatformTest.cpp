// The platform seams of opcdir that need no console: SHA-256 as the tool is
// built with it, and the UTF-16 arguments of the Windows entry point.
#include "TempDir.h"
#include "cli/Arguments.h"
#include "cli/Entry.h"
#include "cli/Errors.h"
#include "platform/Digest.h"
#include "platform/ShellPattern.h"
#include "platform/System.h"

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the opcdir helpers that differ between systems: hashing, argument decoding, file access by
// descriptor, path handling, the core count and shell patterns. Tests over a table of cases use
// non-fatal checks in a loop and print the case with a failure, so one bad row does not hide the
// others. Each test builds its own data, and the file tests use a temporary folder or a scratch
// file, so no order between tests matters. Where an answer depends on the system, the test asks
// isPathSeparator at run time or compiles a check against fnmatch outside Windows.
TEST(Sha256, KnownVectors) {
    struct Case {
        const char* label;
        // A std::string rather than a C string, because the last case begins with a zero byte:
        // built with its explicit length of 4 it keeps all its bytes, where a C string would end
        // at once and hash as empty.
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks once padded: the length spills into the second.
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"bytes with the high bit", std::string("\x00\xFF\x80\x7F", 4),
         "049426b578cc61154a0dffb6e0fe305e12ac496d6e36e0d833d55fffc363fa51"},
    };
    for (const Case& c : cases) EXPECT_EQ(opcdir::sha256Hex(c.data), c.hex) << c.label;
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::string data;
    // Since 7 is odd, the first 256 bytes all differ (i = 37 gives 259, stored as 3), so a block
    // hashed twice or out of place changes the digest. 300 bytes make four blocks of 64 with 44
    // left over.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string whole = opcdir::sha256Hex(data);
    // Cuts either side of the 64-byte block and of the padding's edge.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{55}, std::size_t{56},
                                    std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{299}}) {
        opcdir::Sha256 digest;
        // An update of no bytes must leave the state as it was, even as the very first call.
        digest.update(data.data(), 0);
        // The last piece is cut to what is left: pieces of 65 give four full ones and then 40
        // bytes, pieces of 299 give one and then a single byte.
        for (std::size_t at = 0; at < data.size(); at += piece)
            digest.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(digest.hex(), whole) << "pieces of " << piece;
    }
}

TEST(WindowsArguments, Utf16BecomesUtf8) {
    // Covers an empty argument, which must stay in its place, characters of two and three UTF-8
    // bytes, and U+1F600, which is the surrogate pair D83D DE00 in UTF-16 and has to be joined
    // before it becomes the four bytes F0 9F 98 80.
    const std::vector<std::u16string> wide = {u"opcdir", u"cat", u"", u"C:\\Users\\\u00E9t\u00E9\\\u6587.docx",
                                              u"/\U0001F600.xml"};
    const std::vector<std::string> expected = {"opcdir", "cat", "", "C:\\Users\\\xC3\xA9t\xC3\xA9\\\xE6\x96\x87.docx",
                                               "/\xF0\x9F\x98\x80.xml"};
    EXPECT_EQ(opcdir::utf8Arguments(wide), expected);
}

TEST(WindowsArguments, LoneSurrogateIsWrongUsageNamingTheArgument) {
    struct Case {
        const char* label;
        std::u16string arg;
    };
    const Case cases[] = {
        {"high at the end", std::u16string(u"a") + char16_t(0xD83D)},
        {"high before a letter", std::u16string(1, char16_t(0xD83D)) + u"b"},
        {"low alone", std::u16string(u"x") + char16_t(0xDE00) + u"y"},
        {"two highs", std::u16string(2, char16_t(0xD800))},
    };
    for (const Case& c : cases) {
        try {
            opcdir::utf8Arguments({u"opcdir", u"ls", c.arg});
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const opcdir::UsageError& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The number counts from 0 with the program name included: "opcdir" is 0, "ls" is 1
            // and the bad argument is 2.
            EXPECT_EQ(std::string(e.what()).rfind("argument 2 (\"", 0), 0u) << c.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("lone surrogate"), std::string::npos) << e.what();
        }
    }
}

// The files the commands reach, by UTF-8 names that are not ASCII, as a
// Windows build reaches them through the wide-character calls.
TEST(SystemFiles, NamesInUtf8ReachTheirFiles) {
    opc::testing::TempDir dir;
    const std::string folder = dir / "d\xC3\xA9j\xC3\xA0";
    const std::string file = folder + "/\xE6\x96\x87.bin";
    // The length 7 is given because the data holds a zero byte. The folder is not created by the
    // test itself, so the check after this relies on writeFile having made it.
    opc::testing::writeFile(file, std::string("a\r\nb\x1A\0c", 7));
    EXPECT_EQ(opcdir::pathKind(folder), opcdir::PathKind::Folder);
    EXPECT_EQ(opcdir::pathKind(file), opcdir::PathKind::Other);
    EXPECT_EQ(opcdir::pathKind(folder + "/missing"), opcdir::PathKind::Missing);

    // Bytes as they are: no line ends turned, no end at ^Z.
    const int fd = opcdir::openForReading(file);
    // Fatal, unlike the checks around it, because all the reads and seeks that follow need a valid
    // descriptor.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buffer[16];
    EXPECT_EQ(opcdir::readDescriptor(fd, buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), std::string("a\r\nb\x1A\0c", 7));
    // The seven bytes just read moved the offset to the end of the file. Seeking to 2 then makes
    // the next two bytes "\n" and "b", which also shows that "\r\n" still counts as two bytes.
    EXPECT_EQ(opcdir::regularFileOffset(fd), 7);
    ASSERT_TRUE(opcdir::seekDescriptor(fd, 2));
    EXPECT_EQ(opcdir::readDescriptor(fd, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "\nb");
    // Closed before the file is replaced further down, since Windows can refuse to replace a file
    // that is still open.
    opcdir::closeDescriptor(fd);
    EXPECT_LT(opcdir::openForReading(folder + "/missing"), 0);

    // Resolved through "..", with "/" between names on every system.
    const std::string resolved = opcdir::resolvedPath(folder + "/../d\xC3\xA9j\xC3\xA0/\xE6\x96\x87.bin");
    EXPECT_EQ(resolved, opcdir::resolvedPath(file));
    // Only the end of the resolved path is compared, because the part before it depends on where
    // the temporary folder lies.
    const std::string tail = "/d\xC3\xA9j\xC3\xA0/\xE6\x96\x87.bin";
    // Keeps the subtraction below from wrapping: with a shorter path the unsigned difference would
    // be huge and substr would throw instead of reporting a plain failure.
    ASSERT_GT(resolved.size(), tail.size());
    EXPECT_EQ(resolved.substr(resolved.size() - tail.size()), tail);
    EXPECT_EQ(opcdir::resolvedPath(folder + "/missing"), "");

    // A replaced file is gone in one step, its name holding the new one.
    const std::string other = folder + "/new";
    opc::testing::writeFile(other, "new");
    ASSERT_TRUE(opcdir::replaceFile(other, file)) << std::strerror(errno);
    EXPECT_EQ(opc::testing::readFile(file), "new");
    // The replacement is a move, not a copy, so the source name must be gone afterwards.
    EXPECT_EQ(opcdir::pathKind(other), opcdir::PathKind::Missing);
}

TEST(SystemFiles, ScratchFileGivesBackItsBytesAsWritten) {
    const int fd = opcdir::openScratchFile();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The seven leading bytes hold a line end and ^Z, which a text-mode descriptor on Windows
    // would alter. The 100000 that follow make the data far larger than the 4096-byte read buffer,
    // so reading takes many turns.
    const std::string data = std::string("line\r\n\x1A", 7) + std::string(100000, 'x');
    std::size_t written = 0;
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. The limit on turns ends the test even if progress is tiny; the comparison at the
    // end then fails.
    for (int turn = 0; written < data.size() && turn < 1000; ++turn) {
        const std::ptrdiff_t n = opcdir::writeDescriptor(fd, data.data() + written, data.size() - written);
        ASSERT_GT(n, 0) << std::strerror(errno);
        written += static_cast<std::size_t>(n);
    }
    // Writing left the offset at the end, where a read would return 0 at once.
    ASSERT_TRUE(opcdir::seekDescriptor(fd, 0));
    std::string back;
    std::vector<char> buffer(4096);
    for (int turn = 0; turn < 1000; ++turn) {
        const std::ptrdiff_t n = opcdir::readDescriptor(fd, buffer.data(), buffer.size());
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        back.append(buffer.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, data);
    opcdir::closeDescriptor(fd);
}

TEST(SystemFiles, ParentFolderOfAPathGivenOnTheCommandLine) {
    const bool windows = opcdir::isPathSeparator('\\');
    struct Case {
        const char* path;
        const char* parent;
        // Null where the parent is the same on every system. Elsewhere a backslash is an ordinary
        // character, so "out\\report.docx" is one name whose parent is ".", while on Windows it is
        // "out".
        const char* onWindows;  // where it differs
    };
    const Case cases[] = {
        {"report.docx", ".", nullptr},
        {"out/report.docx", "out", nullptr},
        {"out/sub//", "out", nullptr},
        {"/report.docx", "/", nullptr},
        {"/", "/", nullptr},
        {"C:/report.docx", "C:/", nullptr},
        {"out\\report.docx", ".", "out"},
        {"C:\\report.docx", ".", "C:\\"},
        {"C:\\Users\\me\\", ".", "C:\\Users"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(opcdir::parentOf(c.path), windows && c.onWindows ? c.onWindows : c.parent) << c.path;
}

TEST(SystemFiles, AtLeastOneCoreIsAllowed) {
    // One is the only bound that holds on every machine; the real count depends on where the test
    // runs.
    EXPECT_GE(opcdir::allowedCores(), 1u);
}

TEST(ShellPattern, MatchesAsFnmatchWithNoFlags) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"/word/*.xml", "/word/document.xml", true},
        {"/word/*.xml", "/word/sub/document.xml", true},  // "*" crosses "/"
        {"/word/*.xml", "/word/document.xmlx", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*", "a", true},
        {"*a", "ba", true},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},
        {"**x", "abx", true},
        {"?", "", false},
        {"?", "a", true},
        {"/?.bin", "/ab.bin", false},
        {"/[Content_Types].xml", "/[Content_Types].xml", false},  // a bracket expression
        {"/[Content_Types].xml", "/C.xml", true},
        {"/\\[Content_Types].xml", "/[Content_Types].xml", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[!abc]", "d", true},
        {"[^abc]", "a", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"[[:digit:]]*", "7up", true},
        {"[[:digit:]]*", "up", false},
        {"[[:upper:][:digit:]]", "Q", true},
        {"[![:alpha:]]", "1", true},
        {"[\\]]", "]", true},
        {"[", "[", true},
        {"[ab", "[ab", true},
        {"a[", "a[", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?", "?", true},
        {"/media/image[0-9].png", "/media/image5.png", true},
        {"/media/image[0-9].png", "/media/image10.png", false},
        {"*.\xC3\xA9", "/caf\xC3\xA9", false},
        {"*\xC3\xA9", "/caf\xC3\xA9", true},
        {"/caf?", "/caf\xC3\xA9", false},  // one byte, in the C locale
        {"/caf??", "/caf\xC3\xA9", true},
    };
    for (const Case& c : cases) {
        // The expected column is checked twice outside Windows, here against the tool's matcher
        // and below against fnmatch, so a failure shows whether the matcher or the table is wrong.
        EXPECT_EQ(opcdir::matchesShellPattern(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
#if !defined(_WIN32)
        // The table itself, checked against the C library.
        EXPECT_EQ(::fnmatch(c.pattern, c.name, 0) == 0, c.matches) << "fnmatch: " << c.pattern << " on " << c.name;
#endif
    }
}

}  // namespace
