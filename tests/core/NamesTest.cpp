/*
 * Runs tables of names through the functions that turn a name into readable text and those that
 * say why it cannot be stored. A refusal comes back as a reason string and a null pointer means
 * the name is storable. The two storability tables put each row through both the narrow and the
 * UTF-16 overloads, so both must give the same reason. The order of the rules is checked as well,
 * since a name that breaks several gets the reason of the first.
 */
#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>

#include <gtest/gtest.h>

namespace {

TEST(Names, PrintableEscapesControlAndBrokenBytesAndKeepsUtf8) {
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    // Bytes that do not form valid UTF-8 are escaped one by one as \x and two upper-case hex
    // digits. In "a\xC3z" the C3 still lacks its continuation byte, so it alone is escaped and the
    // z survives. The NUL is appended as a char because a string built from a literal pointer ends
    // at the first NUL.
    const Case cases[] = {
        {"ascii", "/word/document.xml", "/word/document.xml"},
        {"controls", std::string("/a\nb\tc\x1B\x7F") + '\0', "/a\\x0Ab\\x09c\\x1B\\x7F\\x00"},
        {"utf-8 kept", "/\xC3\xA9t\xC3\xA9/\xE6\x96\x87/\xF0\x9F\x98\x80", "/\xC3\xA9t\xC3\xA9/\xE6\x96\x87/\xF0\x9F\x98\x80"},
        {"bad lead byte", "/bad\xFF.xml", "/bad\\xFF.xml"},
        {"lone continuation", "a\x80z", "a\\x80z"},
        {"truncated at the end", "a\xE6\x96", "a\\xE6\\x96"},
        {"truncated before ascii", "a\xC3z", "a\\xC3z"},
        {"overlong", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate in utf-8", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"latin-1", "caf\xE9", "caf\\xE9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opc::printable(c.text), c.shown) << c.label;
        EXPECT_EQ(opc::quoted(c.text), "\"" + c.shown + "\"") << c.label;
    }
}

TEST(Names, PrintableOfUtf16ShowsLoneSurrogatesAsBytes) {
    // The emoji is a surrogate pair in UTF-16 and has to come out as one four-byte sequence, not
    // as two escaped halves.
    EXPECT_EQ(opc::quoted(u"/\u00E9\n\U0001F600"), "\"/\xC3\xA9\\x0A\xF0\x9F\x98\x80\"");
    EXPECT_EQ(opc::printable(std::u16string(u"/a") + char16_t(0xD800) + u"b"), "/a\\xED\\xA0\\x80b");
    EXPECT_EQ(opc::printable(std::u16string(1, char16_t(0xDFFF))), "\\xED\\xBF\\xBF");
}

TEST(Names, WhyNotStorableAppliesTheCommonRulesAndTheChosenOnes) {
    using namespace std::string_literals;
    struct Case {
        std::string rel;
        unsigned extra;
        const char* why;  // null: storable
    };
    const unsigned all = opc::kRefuseTrash | opc::kRefuseAbsolute | opc::kRefuseBackslash;
    // Dots are refused only when they make up the whole segment, so "a..b", ".hidden" and "..."
    // pass. "/a" has an empty first segment under the common rules, but with kRefuseAbsolute the
    // absolute-path reason wins. The s suffix keeps the embedded NUL, which a plain literal would
    // cut off.
    const Case cases[] = {
        {"word/document.xml", all, nullptr},
        {"a..b/.hidden/...", all, nullptr},
        {"", 0, "it names no file"},
        {"a\0b"s, 0, "it holds a NUL character"},
        {"a//b", 0, "it has an empty segment"},
        {"a/", 0, "it has an empty segment"},
        {"/a", 0, "it has an empty segment"},
        {"/a", opc::kRefuseAbsolute, "it is an absolute path"},
        {"a/./b", 0, "it has a \".\" or \"..\" segment"},
        {"..", 0, "it has a \".\" or \"..\" segment"},
        {"a\\b", 0, nullptr},
        {"a\\b", opc::kRefuseBackslash, "it holds a backslash"},
        {"[trash]/a.xml", 0, nullptr},
        {"[trash]a.xml", opc::kRefuseTrash, "names beginning with /[trash] are not parts"},
        {"sub/[trash]/a.xml", opc::kRefuseTrash, nullptr},
        {"[Trash]/a.xml", opc::kRefuseTrash, nullptr},
        // The earlier rule names the fault when a name breaks two.
        {"[trash]/../a", opc::kRefuseTrash, "names beginning with /[trash] are not parts"},
        {"\\/a\0"s, all, "it holds a NUL character"},
    };
    for (const Case& c : cases) {
        const char* narrow = opc::whyNotStorable(c.rel, c.extra);
        // Widening char by char is right only while this table stays ASCII; a byte above 7F would
        // not become its UTF-16 character.
        const std::u16string wide(c.rel.begin(), c.rel.end());
        const char* widened = opc::whyNotStorable(wide, c.extra);
        // Null is mapped to a word first, since a std::string must not be built from a null
        // pointer; the reasons are then compared by content.
        EXPECT_EQ(narrow ? std::string(narrow) : "storable", c.why ? std::string(c.why) : "storable") << c.rel;
        EXPECT_EQ(widened ? std::string(widened) : "storable", c.why ? std::string(c.why) : "storable") << c.rel;
    }
}

TEST(Names, WindowsRuleRefusesWhatWindowsCannotStoreUnderTheSameName) {
    using namespace std::string_literals;
    struct Case {
        std::string rel;
        const char* why;  // null: storable
    };
    // Rows share this one pointer, and the device check below compares against it by address.
    const char* const device = "a segment is a device name on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
    const char* const trailing = "a segment ends in a dot or a space, which Windows drops";
    const char* const reserved = "it holds one of < > : \" | ? *, which Windows does not allow";
    const char* const control = "it holds a control character, which Windows does not allow";
    // A device name is judged on the text before the first dot, without trailing spaces and in
    // either case: "NUL.tar.gz" counts as NUL and "aux .txt" as aux. The trailing dot or space
    // rule looks at inner segments too, as in "dir./a.xml". 7F is allowed here although printable
    // escapes it, and a backslash is refused without kRefuseBackslash being passed.
    const Case cases[] = {
        {"word/document.xml", nullptr},
        {"CON", device},
        {"con", device},
        {"cOn.xml", device},
        {"NUL.tar.gz", device},
        {"aux .txt", device},
        {"docs/PRN/a.xml", device},
        {"a/b/lpt9", device},
        {"COM1", device},
        {"com\xC2\xB9.txt", device},  // superscript one, as Windows reads it
        {"LPT\xC2\xB3", device},
        // Not devices: the name only begins like one, or the port has no number 1-9.
        {"CONSOLE.xml", nullptr},
        {"xCON", nullptr},
        {"COM", nullptr},
        {"COM0", nullptr},
        {"COM10", nullptr},
        {"LPT\xC2\xB4", nullptr},
        {".con", nullptr},
        {"a.", trailing},
        {"dir./a.xml", trailing},
        {"a ", trailing},
        {"a/b /c", trailing},
        {" leading.xml", nullptr},
        {"a.b.c", nullptr},
        {"a<b", reserved},
        {"a>b", reserved},
        {"c:/a", reserved},
        {"a\"b", reserved},
        {"a|b", reserved},
        {"what?", reserved},
        {"*.xml", reserved},
        {"tab\there", control},
        {"line\x1F", control},
        {"del\x7Fkept", nullptr},
        {"back\\slash", "it holds a backslash"},
        {"\xC3\xA9t\xC3\xA9/\xE6\x96\x87.xml", nullptr},
        // The common rules still come first.
        {"a//CON", "it has an empty segment"},
    };
    for (const Case& c : cases) {
        const char* narrow = opc::whyNotStorable(c.rel, opc::kRefuseWindowsNames);
        // This table holds non-ASCII names, so they must be decoded; C2 B9 has to become the
        // single unit 00B9 for the superscript port to be recognised.
        const std::u16string wide = opc::fromUtf8(c.rel);
        const char* widened = opc::whyNotStorable(wide, opc::kRefuseWindowsNames);
        EXPECT_EQ(narrow ? std::string(narrow) : "storable", c.why ? std::string(c.why) : "storable") << c.rel;
        EXPECT_EQ(widened ? std::string(widened) : "storable", c.why ? std::string(c.why) : "storable") << c.rel;
        // One name alone, as a path's segments are judged.
        if (c.rel.find('/') == std::string::npos) {
            // True for the rows that carry the device pointer; storable rows hold null and so
            // expect false.
            EXPECT_EQ(opc::isWindowsDeviceName(c.rel), c.why == device) << c.rel;
            EXPECT_EQ(opc::isWindowsDeviceName(wide), c.why == device) << c.rel;
        }
        // Without the rule only the common ones apply.
        if (c.why && c.why != std::string("it has an empty segment")) {
            // The default call must accept even the backslash row, so a caller who wants these
            // refusals has to ask for them.
            EXPECT_EQ(opc::whyNotStorable(c.rel), nullptr) << c.rel;
        }
    }
}

TEST(Names, TrashNamesAreJudgedOnTheirStart) {
    // The bare prefix is enough, with no slash or further text needed, but the closing bracket and
    // the lower case are.
    EXPECT_TRUE(opc::isTrashName("[trash]"));
    EXPECT_TRUE(opc::isTrashName(u"[trash]x.xml"));
    EXPECT_FALSE(opc::isTrashName("[trash"));
    EXPECT_FALSE(opc::isTrashName(u"x[trash]"));
    EXPECT_FALSE(opc::isTrashName("[TRASH]/a"));
}

TEST(Names, SegmentsKeepEmptyNamesSoThatTheyCanBeRefused) {
    using Segments = std::vector<std::u16string>;
    EXPECT_EQ(opc::segmentsOf(u"word/document.xml"), (Segments{u"word", u"document.xml"}));
    // Each slash separates two segments, so three slashes give four, including the empty one after
    // the last.
    EXPECT_EQ(opc::segmentsOf(u"a//b/"), (Segments{u"a", u"", u"b", u""}));
    // An empty name yields one empty segment, not an empty list.
    EXPECT_EQ(opc::segmentsOf(u""), (Segments{u""}));
}

}  // namespace
