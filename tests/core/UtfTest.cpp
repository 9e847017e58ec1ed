#include <opc/core/FileSystemOps.h>

#include <gtest/gtest.h>

namespace {

struct RoundTrip {
    const char* label;
    std::u16string utf16;
    std::string utf8;
};

TEST(Utf, ConvertsBothWaysExactly) {
    const RoundTrip cases[] = {
        {"ascii", u"/word/document.xml", "/word/document.xml"},
        {"latin and cjk", u"/\u00DCn\u00EFc\u00F8d\u00E9/\u6587\u6863.xml",
         "/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/\xE6\x96\x87\xE6\xA1\xA3.xml"},
        {"surrogate pair", u"/\U0001F600.png", "/\xF0\x9F\x98\x80.png"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opc::toUtf8(c.utf16), c.utf8) << c.label;
        EXPECT_EQ(opc::fromUtf8(c.utf8), c.utf16) << c.label;
    }
}

TEST(Utf, RefusesLoneSurrogates) {
    const std::u16string cases[] = {
        std::u16string(u"/a") + char16_t(0xD800),
        std::u16string(1, char16_t(0xDC00)) + u"/a",
        std::u16string(1, char16_t(0xD83D)) + u"x",
    };
    for (const auto& c : cases) {
        try {
            opc::toUtf8(c);
            ADD_FAILURE() << "accepted a lone surrogate";
        } catch (const opc::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("not valid UTF-16"), std::string::npos) << e.what();
        }
    }
}

TEST(Utf, RefusesMalformedUtf8) {
    const char* cases[] = {
        "\xC0\xAF",          // overlong "/"
        "\xE6\x96",          // truncated
        "\xFF",              // not a lead byte
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "a\x80",             // stray continuation byte
    };
    for (const char* c : cases) EXPECT_THROW(opc::fromUtf8(c), opc::Exception) << c;
}

}  // namespace
