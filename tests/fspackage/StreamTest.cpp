/*
 * Checks the file-backed input and output streams against real files: what read and write return,
 * when eof, fail and writeFailed turn true, and what a failed open reports. Each test gets a fresh
 * temp directory and goes through a LocalFileSystemOps, which one test wraps to make writes fail.
 * Expected bytes are put in place or read back with plain helpers, so a stream is never checked
 * only against itself. Output is closed before its file is compared, since written bytes may still
 * sit in the buffer.
 */
#include "FileSystemStream.h"

#include "FaultInjectingFileSystemOps.h"
#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>

#include <gtest/gtest.h>

namespace {

using opc::Exception;
using opc::LocalFileSystemOps;
using opc::fspackage::FileSystemInputStream;
using opc::fspackage::FileSystemOutputStream;
using opc::testing::readFile;
using opc::testing::TempDir;
using opc::testing::u16;
using opc::testing::writeFile;

class Streams : public ::testing::Test {
protected:
    std::u16string path(const std::string& rel) { return u16(dir / rel); }

    TempDir dir;
    LocalFileSystemOps fs{LocalFileSystemOps::Durability::None};
    // Starts uninitialised and keeps old bytes between reads, so tests compare only as many bytes
    // as the last read returned.
    char buf[16];
};

TEST_F(Streams, ReadOfExactMultipleEndsOnlyOnTheNextRead) {
    writeFile(dir / "f", "abcdefgh");
    FileSystemInputStream in(fs, path("f"));
    EXPECT_EQ(in.read(buf, 4), 4);
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
    // Eight bytes read as 4 and 4: the second read was filled completely, so the end is still
    // unseen. Only the third read, which gets 0, sets eof.
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.read(buf, 4), 0);
    EXPECT_TRUE(in.eof());
}

TEST_F(Streams, ShortReadReturnsWhatItGotThenNothing) {
    writeFile(dir / "f", "abcdef");
    FileSystemInputStream in(fs, path("f"));
    EXPECT_EQ(in.read(buf, 4), 4);
    EXPECT_EQ(in.read(buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    // Four bytes were asked for and two were left, so the short read itself already sets eof.
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.read(buf, 4), 0);
}

TEST_F(Streams, ZeroAndNegativeCountsReadAndWriteNothing) {
    writeFile(dir / "f", "abc");
    FileSystemInputStream in(fs, path("f"));
    EXPECT_EQ(in.read(buf, 0), 0);
    // A result of 0 alone does not mean the end: a count of zero or less leaves both eof and the
    // position alone, so all three bytes are still there below.
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.read(buf, -5), 0);
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.read(buf, 3), 3);

    FileSystemOutputStream out(fs, path("o"));
    EXPECT_EQ(out.write("xyz", -1), 0);
    EXPECT_FALSE(out.fail());
    out.close();
    EXPECT_EQ(readFile(dir / "o"), "");
}

TEST_F(Streams, ReopenAfterCloseStartsAtTheFirstByte) {
    writeFile(dir / "f", "abcdef");
    FileSystemInputStream in(fs, path("f"));
    EXPECT_EQ(in.read(buf, 3), 3);
    in.open();  // still open: keeps its place
    EXPECT_EQ(in.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    in.close();
    // A closed stream answers like one at its end, with eof and 0 bytes, instead of throwing.
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.read(buf, 3), 0);
    in.open();
    EXPECT_EQ(in.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(Streams, OpeningAMissingFileNamesItAndTheReason) {
    // The system's own words for "not found" (Windows tells a missing folder
    // from a missing file), after the name.
    const auto missing = boost::system::errc::no_such_file_or_directory;
    try {
        FileSystemInputStream in(fs, path("missing"));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create or open file system input stream: file \"" +
                                             (dir / "missing") + "\": " + e.code().message());
        EXPECT_EQ(e.code(), missing);
    }
    writeFile(dir / "f", "abc");
    FileSystemInputStream in(fs, path("f"));
    in.close();
    // Removed while the stream is closed, so open() has to look the path up again and fail just as
    // the constructor does.
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    try {
        in.open();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to create or open file system input stream: file \"" + (dir / "f") + "\": " + e.code().message());
        EXPECT_EQ(e.code(), missing);
    }
    try {
        // The third argument takes the place of the file name in the message, so the caller's part
        // name appears and the path on disk does not.
        FileSystemOutputStream out(fs, path("no/folder/f"), "part \"/folder/f\"");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to create or open file system output stream: part \"/folder/f\": " + e.code().message());
        EXPECT_EQ(e.code(), missing);
    }
}

TEST_F(Streams, OutputMakesItsFileAtOnceAndClosesForGood) {
    FileSystemOutputStream out(fs, path("o"));
    EXPECT_TRUE(opc::testing::pathExists(dir / "o"));
    EXPECT_EQ(out.write("hello", 5), 5);
    EXPECT_FALSE(out.fail());
    out.close();
    EXPECT_EQ(readFile(dir / "o"), "hello") << "close flushes";
    // fail() is also true for a stream that is merely closed; writeFailed(), checked at the end,
    // stays false because no byte was lost.
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(out.write("more", 4), 0);
    out.flush();
    out.close();
    EXPECT_EQ(readFile(dir / "o"), "hello");
    EXPECT_FALSE(out.writeFailed());
}

TEST_F(Streams, FailedWriteStillAnswersTheCountAndIsRemembered) {
    opc::testing::FaultInjectingFileSystemOps faulty(fs);
    faulty.setOutputByteLimit(3);
    FileSystemOutputStream out(faulty, path("o"));
    // Six bytes against a limit of three: the full count still comes back, so a caller learns of
    // the loss only from fail(), or from writeFailed() after the close.
    EXPECT_EQ(out.write("abcdef", 6), 6);
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(out.write("gh", 2), 0);
    out.close();
    EXPECT_TRUE(out.writeFailed());
}

TEST_F(Streams, LargeTransfersKeepEveryByte) {
    std::string big(3 * 65536 + 17, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so a misplaced block
    // shows. Byte 0 is 0, while byte 65536 is 5.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    {
        FileSystemOutputStream out(fs, path("big"));
        EXPECT_EQ(out.write(big.data(), 10), 10);  // small write first: buffered
        EXPECT_EQ(out.write(big.data() + 10, 100000), 100000);  // then one that bypasses the buffer
        EXPECT_EQ(out.write(big.data() + 100010, static_cast<std::streamsize>(big.size() - 100010)),
                  static_cast<std::streamsize>(big.size() - 100010));
        out.close();
    }
    EXPECT_EQ(readFile(dir / "big"), big);
    FileSystemInputStream in(fs, path("big"));
    std::string back;
    std::vector<char> chunk(70000);
    // The counts add up to more than the 196625 bytes in the file: the fifth read gets the last
    // 56617 and the sixth gets 0.
    for (std::streamsize n : {3, 70000, 5, 70000, 70000, 70000}) {
        const std::streamsize got = in.read(chunk.data(), n);
        back.append(chunk.data(), static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(back, big);
}

}  // namespace
