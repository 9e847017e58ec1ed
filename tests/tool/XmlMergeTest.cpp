// The markup merge of opcdir merge: the cutting into tokens, and random
// edits of both sides against a model of paragraphs that knows the answer.
#include "xml/XmlMerge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using opcdir::MarkupToken;
using Kind = MarkupToken::Kind;

struct TokenCase {
    const char* what;
    std::string data;
    std::vector<Kind> kinds;
};

TEST(MarkupTokens, EachConstructIsOneTokenAndTheTokensJoinedAreTheInput) {
    const std::vector<TokenCase> cases = {
        {"declaration, comment with markup in it, quoted '>' and '</', CDATA",
         "<?xml version=\"1.0\"?>\n<!-- a <b> --><r a=\"x>y\" b='</r>'><![CDATA[<x>]]>text<e/></r>",
         {Kind::Other, Kind::Text, Kind::Other, Kind::Start, Kind::Other, Kind::Text, Kind::Empty, Kind::End}},
        {"doctype with an internal subset", "<!DOCTYPE r [<!ENTITY e \"<x>\">]><r>&e;</r>",
         {Kind::Other, Kind::Start, Kind::Text, Kind::End}},
        {"empty element with a space before '/>'", "<r ><e /></r >", {Kind::Start, Kind::Empty, Kind::End}},
        {"an unended tag runs to the end", "<r>t<e a=\"1>", {Kind::Start, Kind::Text, Kind::Start}},
        {"text only", "just text", {Kind::Text}},
        {"nothing", "", {}},
    };
    for (const TokenCase& c : cases) {
        const std::vector<MarkupToken> tokens = opcdir::markupTokens(c.data);
        std::string joined;
        std::vector<Kind> kinds;
        std::size_t at = 0;
        for (const MarkupToken& t : tokens) {
            EXPECT_EQ(t.begin, at) << c.what;
            EXPECT_LT(t.begin, t.end) << c.what;
            joined += c.data.substr(t.begin, t.end - t.begin);
            kinds.push_back(t.kind);
            at = t.end;
        }
        EXPECT_EQ(joined, c.data) << c.what;
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
}

// A document of paragraphs, each "<p id=ID>TEXT</p>" on one line.
struct Paragraph {
    int id;
    std::string text;
};

std::string render(const std::vector<Paragraph>& ps) {
    std::string out = "<?xml version=\"1.0\"?>\n<doc>";
    for (const Paragraph& p : ps) out += "<p id=\"" + std::to_string(p.id) + "\">" + p.text + "</p>";
    return out + "</doc>";
}

enum class Edit { Retext, Remove, InsertAfter };

struct Change {
    Edit edit;
    std::size_t at;  // index into the base's paragraphs
    std::string text;
    int id;  // of an inserted paragraph
};

std::vector<Paragraph> edited(const std::vector<Paragraph>& base, const std::vector<Change>& changes) {
    std::vector<Paragraph> out;
    for (std::size_t i = 0; i < base.size(); ++i) {
        bool removed = false;
        Paragraph p = base[i];
        std::vector<Paragraph> after;
        for (const Change& c : changes) {
            if (c.at != i) continue;
            if (c.edit == Edit::Retext) p.text = c.text;
            if (c.edit == Edit::Remove) removed = true;
            if (c.edit == Edit::InsertAfter) after.push_back({c.id, c.text});
        }
        if (!removed) out.push_back(p);
        out.insert(out.end(), after.begin(), after.end());
    }
    return out;
}

// Each side changes paragraphs of its own, at least two apart from the
// other side's, so no change touches another: the merge must hold both. The
// same runs again with one paragraph more retexted on both sides: a conflict
// when they differ, once when alike.
TEST(MergeMarkup, EditsApartMergeToBothSidesAndEditsOfOneParagraphConflict) {
    std::mt19937 rng(20);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 5 + rng() % 40;
        std::vector<Paragraph> base;
        for (std::size_t i = 0; i < n; ++i) base.push_back({static_cast<int>(i), "text " + std::to_string(i)});
        std::vector<Change> sides[2];
        std::set<std::size_t> taken;  // paragraphs a side changed, and their neighbours
        for (std::size_t k = 0; k < n / 3; ++k) {
            const std::size_t at = rng() % n;
            const int side = static_cast<int>(rng() % 2);
            bool free = true;
            for (std::size_t d = at == 0 ? 0 : at - 1; d <= at + 1; ++d) free = free && !taken.count(d * 2 + static_cast<std::size_t>(1 - side));
            if (!free) continue;
            taken.insert(at * 2 + static_cast<std::size_t>(side));
            const Edit edit = static_cast<Edit>(rng() % 3);
            sides[side].push_back({edit, at, "side " + std::to_string(side) + " wrote " + std::to_string(k),
                                   static_cast<int>(1000 + k)});
        }
        std::vector<Change> both = sides[0];
        both.insert(both.end(), sides[1].begin(), sides[1].end());
        const opcdir::XmlMerge merged =
            opcdir::mergeMarkup(render(base), render(edited(base, sides[0])), render(edited(base, sides[1])));
        ASSERT_TRUE(merged.merged) << "round " << round << ": " << merged.why;
        EXPECT_EQ(merged.bytes, render(edited(base, both))) << "round " << round;

        // One retexted paragraph more, on both sides differently, away from
        // every other change: a conflict.
        for (std::size_t at = 0; at < n; ++at) {
            bool alone = true;
            for (std::size_t d = at == 0 ? 0 : at - 1; d <= at + 1; ++d)
                alone = alone && !taken.count(d * 2) && !taken.count(d * 2 + 1);
            if (!alone) continue;
            std::vector<Change> a = sides[0], b = sides[1];
            a.push_back({Edit::Retext, at, "ours alone", 0});
            b.push_back({Edit::Retext, at, "theirs alone", 0});
            const std::string o = render(edited(base, a)), t = render(edited(base, b));
            const opcdir::XmlMerge clash = opcdir::mergeMarkup(render(base), o, t);
            EXPECT_FALSE(clash.merged) << "round " << round;
            EXPECT_TRUE(clash.bytes.empty());
            // The same change on both sides is taken once.
            a.back().text = b.back().text = "both alike";
            std::vector<Change> all = a;
            all.insert(all.end(), sides[1].begin(), sides[1].end());
            const opcdir::XmlMerge alike =
                opcdir::mergeMarkup(render(base), render(edited(base, a)), render(edited(base, b)));
            ASSERT_TRUE(alike.merged) << "round " << round << ": " << alike.why;
            EXPECT_EQ(alike.bytes, render(edited(base, all))) << "round " << round;
            break;
        }
    }
}

}  // namespace
