// The version a program is compiled with, the one the library reports and
// the one opcdir prints are all the one the build was configured with.
#include <opc/fspackage/Version.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

#define OPC_STRINGIFY_(x) #x
#define OPC_STRINGIFY(x) OPC_STRINGIFY_(x)

TEST(VersionTest, HeaderPiecesAndStringAreTheConfiguredVersion) {
    const std::string pieces = OPC_STRINGIFY(OPC_FSPACKAGE_VERSION_MAJOR) "." OPC_STRINGIFY(
        OPC_FSPACKAGE_VERSION_MINOR) "." OPC_STRINGIFY(OPC_FSPACKAGE_VERSION_PATCH);
    EXPECT_EQ(pieces, OPC_FSPACKAGE_VERSION);
    EXPECT_EQ(std::string(OPC_EXPECTED_VERSION), OPC_FSPACKAGE_VERSION);
}

TEST(VersionTest, LibraryReportsTheHeadersVersion) {
    ASSERT_NE(opc::fspackage::version(), nullptr);
    EXPECT_EQ(std::string(opc::fspackage::version()), OPC_FSPACKAGE_VERSION);
}

TEST(VersionTest, OpcdirPrintsTheLibrarysVersion) {
#ifndef OPCDIR_PATH
    GTEST_SKIP() << "opcdir is not built here (OPC_BUILD_TOOLS is OFF, or a Windows build)";
#else
    std::FILE* out = ::popen("'" OPCDIR_PATH "' --version", "r");
    ASSERT_NE(out, nullptr);
    std::string printed;
    std::array<char, 256> buf{};
    // Bounded: the tool prints one line and ends.
    for (int i = 0; i < 64; ++i) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), out);
        if (n == 0) break;
        printed.append(buf.data(), n);
    }
    const int status = ::pclose(out);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, std::string("opcdir ") + opc::fspackage::version() + "\n");
#endif
}

}  // namespace
