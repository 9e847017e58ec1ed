// The line diff of opcdir diff, against a quadratic reference for the
// length of a shortest script.
#include "TempDir.h"
#include "diff/LineDiff.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using opcdir::EditOp;
using Lines = std::vector<std::string>;

// b rebuilt from a and the script, or a failure when the script does not fit.
::testing::AssertionResult scriptTurns(const Lines& a, const Lines& b, const std::vector<EditOp>& ops,
                                       std::size_t& edits) {
    // i and j count the lines of a and b used so far. Keep moves both, Remove only i, Add only j,
    // so a script fits when both arrive exactly at the ends.
    std::size_t i = 0, j = 0;
    edits = 0;
    for (const EditOp op : ops) {
        switch (op) {
        case EditOp::Keep:
            // The bounds are tested before a[i] and b[j] are read, so a script that runs too long
            // is reported as a failure and not read out of range.
            if (i >= a.size() || j >= b.size() || a[i] != b[j])
                return ::testing::AssertionFailure() << "keep of unequal lines at " << i << "," << j;
            ++i;
            ++j;
            break;
        case EditOp::Remove:
            if (i++ >= a.size()) return ::testing::AssertionFailure() << "remove past the end of a";
            ++edits;
            break;
        case EditOp::Add:
            if (j++ >= b.size()) return ::testing::AssertionFailure() << "add past the end of b";
            ++edits;
            break;
        }
    }
    // A script that stops early would pass every step above, so lines left over on either side are
    // a failure too.
    if (i != a.size() || j != b.size()) return ::testing::AssertionFailure() << "script ends before the inputs";
    return ::testing::AssertionSuccess();
}

// Length of the longest common subsequence, worked from the ends backwards. While line i is
// handled, row holds the lengths for a from i+1 on and next receives those from i on, so two rows
// replace the full table.
std::size_t lcsLength(const Lines& a, const Lines& b) {
    // The last element of both rows is never written and stays 0: nothing is in common with an
    // empty rest of b. It also makes j + 1 a valid index at the last line of b.
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;)
            next[j] = a[i] == b[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
        std::swap(row, next);
    }
    // After the last swap row stands for the whole of a. With a or b empty it is still all zeros,
    // so the answer is 0.
    return row[0];
}

Lines randomLines(std::mt19937& rng, std::size_t count, int alphabet) {
    Lines out;
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    for (std::size_t i = 0; i < count; ++i) out.push_back("line " + std::to_string(pick(rng)) + "\n");
    return out;
}

TEST(LineDiff, RandomPairsGetAShortestScript) {
    // The fixed seed makes the rounds repeat from run to run, so the round number in a failure
    // message is enough to find its pair again.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        // Runs through 2 to 6 different lines: round 3 gives 5, round 5 is back at 2.
        const int alphabet = 2 + round % 5;
        const Lines a = randomLines(rng, length(rng), alphabet);
        const Lines b = randomLines(rng, length(rng), alphabet);
        std::size_t edits = 0;
        ASSERT_TRUE(scriptTurns(a, b, opcdir::diffLines(a, b), edits)) << "round " << round;
        // A shortest script removes the lines of a outside the common subsequence and adds those
        // of b outside it. With 5 and 4 lines and 3 in common that is 2 + 1 = 3 edits, and 5 + 4 -
        // 2 * 3 = 3.
        ASSERT_EQ(edits, a.size() + b.size() - 2 * lcsLength(a, b)) << "round " << round;
    }
}

TEST(LineDiff, FewChangesInALongFileAreFoundExactly) {
    Lines a;
    for (int i = 0; i < 50000; ++i) a.push_back("<row r=\"" + std::to_string(i) + "\"/>\n");
    Lines b = a;
    // Changes the lines at 7, 5006 and so on up to 44998. The insertion at 100 and the erasure
    // near the end touch none of them, so no two edits fall together.
    for (int k = 0; k < 10; ++k) b[static_cast<std::size_t>(k * 4999 + 7)] = "<changed k=\"" + std::to_string(k) + "\"/>\n";
    b.insert(b.begin() + 100, "<inserted/>\n");
    b.erase(b.end() - 3);
    std::size_t edits = 0;
    ASSERT_TRUE(scriptTurns(a, b, opcdir::diffLines(a, b), edits));
    // Ten changed lines cost a removal and an addition each, the inserted and the erased line one
    // edit each: 20 + 1 + 1 = 22.
    EXPECT_EQ(edits, 22u);
}

TEST(LineDiff, UnrelatedLongInputsStillGetAValidScript) {
    // Far past the cost limit: the search is cut short, the script stays right.
    std::mt19937 rng(7);
    const Lines a = randomLines(rng, 20000, 300);
    const Lines b = randomLines(rng, 18000, 300);
    std::size_t edits = 0;
    ASSERT_TRUE(scriptTurns(a, b, opcdir::diffLines(a, b), edits));
    EXPECT_LE(edits, a.size() + b.size());
    // In a valid script every Keep saves two edits from the sum of both lengths, so staying
    // strictly below that sum proves that at least one line was kept.
    EXPECT_LT(edits, a.size() + b.size()) << "no line kept at all";
}

TEST(LineDiff, LongUnrelatedInputsNestShallowly) {
    // Cut-short searches split off a few lines at a time; taken one inside
    // the other, they would need a stack as deep as the text is long.
    std::mt19937 rng(3);
    const Lines a = randomLines(rng, 100000, 5000);
    const Lines b = randomLines(rng, 100000, 5000);
    // The thread's entry is a plain function pointer, so its lambda can capture nothing: inputs
    // and result travel through this struct. It lives on the test's stack, which is sound because
    // the thread is joined before the test goes on.
    struct Job {
        const Lines* a;
        const Lines* b;
        std::vector<EditOp> ops;
    } job{&a, &b, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 512 KiB, set explicitly so that the result does not hang on the platform's default stack
    // size. Recursion that grew with the 100,000 lines would overrun it and end the whole program,
    // not just fail an expectation.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      j->ops = opcdir::diffLines(*j->a, *j->b);
                      return nullptr;
                  },
                  &job),
              0);
    // job.ops may be read only after the join, which is what makes the thread's write to it
    // visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t edits = 0;
    ASSERT_TRUE(scriptTurns(a, b, job.ops, edits));
    EXPECT_LT(edits, a.size() + b.size()) << "no line kept at all";
}

// Both ends are included: numbered(1, 2) is "1\n", "2\n".
Lines numbered(int from, int to) {
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i) + "\n");
    return out;
}

TEST(LineDiff, UnifiedHunksAsDiffWritesThem) {
    const Lines twenty = numbered(1, 20);
    Lines changedTwice = twenty;
    changedTwice[2] = "three\n";
    changedTwice[16] = "seventeen\n";
    Lines changedClose = twenty;
    changedClose[2] = "three\n";
    changedClose[8] = "nine\n";
    Lines noNewline = numbered(1, 2);
    // Without its newline "2" is a different line from "2\n", so it shows as a removal and an
    // addition, and the marker follows only the side that lacks the newline.
    noNewline.back() = "2";
    struct Case {
        const char* what;
        Lines a, b;
        std::string expected;
    } cases[] = {
        {"equal", twenty, twenty, ""},
        {"both empty", {}, {}, ""},
        {"from nothing", {}, numbered(1, 2), "@@ -0,0 +1,2 @@\n+1\n+2\n"},
        {"to nothing", numbered(1, 1), {}, "@@ -1 +0,0 @@\n-1\n"},
        {"far apart: two hunks", twenty, changedTwice,
         "@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n"
         "@@ -14,7 +14,7 @@\n 14\n 15\n 16\n-17\n+seventeen\n 18\n 19\n 20\n"},
        {"six lines apart: one hunk", twenty, changedClose,
         "@@ -1,12 +1,12 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n 7\n 8\n-9\n+nine\n 10\n 11\n 12\n"},
        {"insert after the first line", numbered(1, 1), {"1\n", "x\n"}, "@@ -1 +1,2 @@\n 1\n+x\n"},
        {"last line loses its newline", numbered(1, 2), noNewline,
         "@@ -1,2 +1,2 @@\n 1\n-2\n+2\n\\ No newline at end of file\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(opcdir::unifiedHunks(c.a, c.b, 3), c.expected) << c.what;
}

// The lines carry their own newlines, so nothing is put between them and a missing last newline
// stays missing.
std::string joined(const Lines& lines) {
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
}

TEST(LineDiff, TextsGetTheHunksTheirLinesGet) {
    // Only the lines around the differences are compared: the hunks, line
    // numbers included, are those of the whole.
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> length(0, 60);
    for (int round = 0; round < 2000; ++round) {
        Lines a = randomLines(rng, length(rng), 3 + round % 4);
        Lines b = a;
        // A few edits of a common text, with or without a last newline.
        const std::size_t edits = rng() % 4;
        for (std::size_t e = 0; e < edits && !b.empty(); ++e) b[rng() % b.size()] = "edit " + std::to_string(e) + "\n";
        // The position is that of an existing line, so the new line goes before it and never
        // becomes the last one.
        if (round % 3 == 0 && !b.empty()) b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), "new\n");
        // Drops the last line's newline. b was copied earlier and keeps its own, so the two differ
        // there unless the round is a multiple of 35, when both lose it.
        if (round % 5 == 0 && !a.empty()) a.back().pop_back();
        if (round % 7 == 0 && !b.empty()) b.back().pop_back();
        ASSERT_EQ(opcdir::unifiedHunks(joined(a), joined(b), 3), opcdir::unifiedHunks(a, b, 3)) << "round " << round;
        const opcdir::LineCounts counts = opcdir::changedLines(joined(a), joined(b));
        std::size_t added = 0, removed = 0;
        for (const EditOp op : opcdir::diffLines(a, b)) {
            added += op == EditOp::Add;
            removed += op == EditOp::Remove;
        }
        // Comparing the two counts is fair even where several shortest scripts exist: added minus
        // removed is fixed by the lengths, and their sum by being shortest, so each count is the
        // same in all of them.
        ASSERT_EQ(counts.added, added) << "round " << round;
        ASSERT_EQ(counts.removed, removed) << "round " << round;
        // An empty text counts as no lines, and a last line without a newline still counts as one.
        ASSERT_EQ(opcdir::countLines(joined(a)), a.size());
    }
}

// Feeds the text in pieces of step bytes, the last one shorter, so that cuts fall inside lines and
// inside runs of spaces. step must not be 0, or the loop would not advance.
std::string packed(const std::string& text, std::size_t step) {
    opcdir::PackedText out;
    for (std::size_t at = 0; at < text.size(); at += step) out.append(text.data() + at, std::min(step, text.size() - at));
    return out.take();
}

TEST(LineDiff, PackedTextsGetTheHunksOfTheTextsTheyStandFor) {
    const std::string deep(300, ' ');
    // Holds what the cases need: nested indentation, a run of 300 spaces, a line of spaces alone,
    // an empty line, and an end without a newline.
    const std::string base = "<a>\n  <b>\n    <c/>\n  </b>\n" + deep + "<d/>\n   \n\n  <e>x</e>\n</a>";
    struct Case {
        const char* what;
        std::string b;
    } cases[] = {
        {"indentation changed", "<a>\n  <b>\n  <c/>\n  </b>\n" + deep + "<d/>\n   \n\n  <e>x</e>\n</a>"},
        {"past 255 spaces", "<a>\n  <b>\n    <c/>\n  </b>\n" + deep + " <d/>\n   \n\n  <e>x</e>\n</a>"},
        {"a line of spaces alone", "<a>\n  <b>\n    <c/>\n  </b>\n" + deep + "<d/>\n    \n\n  <e>x</e>\n</a>"},
        {"spaces at the end", base + "\n  "},
        {"a newline at the end", base + "\n"},
    };
    for (const Case& c : cases) {
        const std::string expected = opcdir::unifiedHunks(base, c.b, 3);
        // Each case must really differ from base; otherwise two empty results would agree and
        // prove nothing.
        ASSERT_FALSE(expected.empty()) << c.what;
        for (const std::size_t step : {std::size_t{1}, std::size_t{5}, c.b.size()})
            EXPECT_EQ(opcdir::unifiedHunks(packed(base, step), packed(c.b, step), 3, true), expected) << c.what;
        // The same text cut into pieces of 7 and of 3 must show no difference: where the appends
        // fall may not leave a trace.
        EXPECT_EQ(opcdir::unifiedHunks(packed(base, 7), packed(base, 3), 3, true), "") << c.what;
    }
}

void writeFile(const std::string& path, const std::string& data) {
    // The temporary stream is flushed and closed at the end of this statement, so patch finds the
    // whole file. Binary mode keeps the newlines as they are.
    std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that is missing or empty gives an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

TEST(LineDiff, HunksApplyWithPatchCutShortOrNot) {
    if (std::system("patch --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "patch is not installed (scripts/setup.sh)";
    const opc::testing::TempDir folder;
    const std::string dir = folder.path();
    std::mt19937 rng(5);
    Lines rows;
    for (int i = 0; i < 30000; ++i) rows.push_back("<row r=\"" + std::to_string(i) + "\"/>\n");
    Lines fewChanged = rows;
    for (std::size_t k = 0; k < 30; ++k) fewChanged[k * 997 + 3] = "<changed/>\n";
    Lines everyOther = rows;
    for (std::size_t k = 0; k < everyOther.size(); k += 2) everyOther[k] = "<v>" + std::to_string(k) + "</v>\n";
    Lines noNewline = rows;
    noNewline.back() = "last";
    struct Case {
        const char* what;
        Lines a, b;
    } cases[] = {
        {"a few changes in a long text", rows, fewChanged},
        // Far past the bound on the edit distance: the script is cut short.
        {"unrelated long texts", randomLines(rng, 20000, 300), randomLines(rng, 25000, 300)},
        {"every other line changed", rows, everyOther},
        {"the first and last lines", rows, Lines{rows.back()}},
        {"to a text without its last newline", rows, noNewline},
        {"from nothing", {}, Lines(rows.begin(), rows.begin() + 5)},
    };
    for (const Case& c : cases) {
        const std::string a = joined(c.a), b = joined(c.b);
        writeFile(dir + "/a", a);
        writeFile(dir + "/diff", "--- a\n+++ b\n" + opcdir::unifiedHunks(a, b, 3));
        // Removes the previous case's output, so that a run of patch that writes nothing cannot be
        // taken for a result.
        std::remove((dir + "/out").c_str());
        const std::string command = "patch -s -o " + dir + "/out " + dir + "/a < " + dir + "/diff";
        EXPECT_EQ(std::system(command.c_str()), 0) << c.what;
        // Compared inside EXPECT_TRUE so that a failure prints the case's name and not two texts
        // of many thousand lines.
        EXPECT_TRUE(readFile(dir + "/out") == b) << c.what;
    }
}

TEST(LineDiff, SplitLinesKeepsLineEnds) {
    // Each newline stays with the line it ends, so a text that ends in one yields no extra empty
    // line, and joining the lines gives the text back.
    EXPECT_EQ(opcdir::splitLines(""), Lines{});
    EXPECT_EQ(opcdir::splitLines("a\nb"), (Lines{"a\n", "b"}));
    EXPECT_EQ(opcdir::splitLines("a\n\n"), (Lines{"a\n", "\n"}));
}

TEST(LineDiff, SequencesMergeThreeWayAndClashWhereBothSidesMeet) {
    struct Case {
        const char* what;
        Lines base, ours, theirs;
        opcdir::Meeting meeting;
        bool merged;
        Lines result;
    };
    using opcdir::Meeting;
    const Lines abcde{"a", "b", "c", "d", "e"};
    // The same inputs recur under different meetings to pin down the rules. Clash refuses changes
    // to neighbouring lines, Apart merges them but refuses an insertion that touches a change, and
    // BothKept accepts that too, placing ours before theirs where both insert at one spot. One
    // line changed in two ways is refused even under BothKept.
    const Case cases[] = {
        {"apart", abcde, {"A", "b", "c", "d", "e"}, {"a", "b", "c", "d", "E"}, Meeting::Clash, true, {"A", "b", "c", "d", "E"}},
        {"same change once", abcde, {"a", "X", "c", "d", "e"}, {"a", "X", "c", "d", "e"}, Meeting::Clash, true,
         {"a", "X", "c", "d", "e"}},
        {"one line both ways", abcde, {"a", "B", "c", "d", "e"}, {"a", "b2", "c", "d", "e"}, Meeting::Apart, false, {}},
        {"side by side, markup", abcde, {"a", "B", "c", "d", "e"}, {"a", "b", "C", "d", "e"}, Meeting::Clash, false, {}},
        {"side by side, lines", abcde, {"a", "B", "c", "d", "e"}, {"a", "b", "C", "d", "e"}, Meeting::Apart, true,
         {"a", "B", "C", "d", "e"}},
        {"insertion beside a change", abcde, {"a", "b", "new", "c", "d", "e"}, {"a", "b", "C", "d", "e"}, Meeting::Apart, false,
         {}},
        {"both insert at one place", abcde, {"a", "b", "x", "c", "d", "e"}, {"a", "b", "y", "c", "d", "e"}, Meeting::Apart, false,
         {}},
        {"both insert at one place, both kept", abcde, {"a", "b", "x", "c", "d", "e"}, {"a", "b", "y", "c", "d", "e"},
         Meeting::BothKept, true, {"a", "b", "x", "y", "c", "d", "e"}},
        {"both append, both kept", abcde, {"a", "b", "c", "d", "e", "x"}, {"a", "b", "c", "d", "e", "y"},
         Meeting::BothKept, true, {"a", "b", "c", "d", "e", "x", "y"}},
        {"insertion beside a change, both kept", abcde, {"a", "b", "new", "c", "d", "e"}, {"a", "b", "C", "d", "e"},
         Meeting::BothKept, true, {"a", "b", "new", "C", "d", "e"}},
        {"appended after the last item changed, both kept", abcde, {"a", "b", "c", "d", "e", "x"},
         {"a", "b", "c", "d", "E"}, Meeting::BothKept, true, {"a", "b", "c", "d", "E", "x"}},
        {"removed beside an insertion, both kept", abcde, {"a", "c", "d", "e"}, {"a", "b", "y", "c", "d", "e"},
         Meeting::BothKept, true, {"a", "y", "c", "d", "e"}},
        {"one line both ways, both kept", abcde, {"a", "B", "c", "d", "e"}, {"a", "b2", "c", "d", "e"},
         Meeting::BothKept, false, {}},
        {"removed and changed apart", abcde, {"a", "c", "d", "e"}, {"a", "b", "c", "d", "E"}, Meeting::Apart, true,
         {"a", "c", "d", "E"}},
    };
    for (const Case& c : cases) {
        const opcdir::SequenceMerge m = opcdir::mergeSequences(c.base, c.ours, c.theirs, c.meeting);
        EXPECT_EQ(m.merged, c.merged) << c.what;
        // Where no merge is expected the lines are left unchecked: the empty result in those cases
        // is a filler, not a promise about m.lines.
        if (c.merged) {
            EXPECT_EQ(m.lines, c.result) << c.what;
        }
    }
}

}  // namespace
