// Line diffs: Myers' shortest edit script in linear space, and its unified
// form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace opcdir {

// The lines of text, each with its "\n" when it has one: only the last line
// can lack it. "" has no lines.
std::vector<std::string> splitLines(const std::string& text);

enum class EditOp : char { Keep, Remove, Add };

// An edit script turning a into b: Keep takes the next line of both, Remove
// the next of a, Add the next of b. It is a shortest one unless a and b
// differ in more than about a thousand lines, where the search is cut short
// and the script is only short (never wrong); past a budget of work about
// 64 steps a line, searches are cut short sooner, so that time stays linear.
std::vector<EditOp> diffLines(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The hunks of the unified diff of a and b ("@@ -1,3 +1,4 @@" and the lines
// with " ", "-" or "+" in front), with context lines of context around each
// change; hunks closer than twice that are joined. A line without its "\n" is
// followed by "\ No newline at end of file". Empty when a equals b.
std::string unifiedHunks(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t context);

// Text with each line's leading spaces kept as one byte, their count (at
// most 255 a byte): what diff holds of a pretty-printed part, much of which
// is indentation. Packed lines are equal when the lines they stand for are.
class PackedText {
public:
    // Room for bytes packed bytes, so that the text does not grow by copies
    // (each of which holds it twice for a moment); past it, it grows by a
    // quarter at a time.
    void reserve(std::size_t bytes) { m_text.reserve(bytes); }
    void append(const char* data, std::size_t size);
    // The packed text, once the last piece is appended; leaves this empty.
    std::string take();

private:
    std::string m_text;
    bool m_lineStart = true;
    unsigned m_spaces = 0;
};

// The same for two texts, line by line; packed: they are PackedText, whose
// lines are written as they stand for. The lines before the first and after
// the last difference are only counted, never held apart, so that for a few
// changes time and memory are about those of reading the texts.
std::string unifiedHunks(std::string_view a, std::string_view b, std::size_t context, bool packed = false);

// The same, handed to hunk in pieces as it is made (a hunk, or a
// megabyte of one), so that a diff of every line is never held whole.
void unifiedHunks(std::string_view a, std::string_view b, std::size_t context, bool packed,
                  const std::function<void(const std::string&)>& hunk);

struct LineCounts {
    std::size_t added = 0, removed = 0;
};

// The lines the script of a and b adds and removes, found as unifiedHunks
// finds them.
LineCounts changedLines(std::string_view a, std::string_view b);

// The lines of text, as splitLines counts them.
std::size_t countLines(std::string_view text);

// How a three-way merge of sequences treats changes of both sides that meet.
enum class Meeting {
    Clash,     // touching changes clash: markup, where a tag beside a change may belong to it
    Apart,     // lines replaced side by side merge; an insertion beside a change clashes
    BothKept,  // as Apart, and insertions at one place keep both, ours first: a list of sheets or slides
};

// The three-way merge of two sequences of lines changed from base: a
// stretch changed on one side is taken from it, one changed on both sides
// the same way once. Changes of both sides that overlap, or that meet as
// meeting says, are a clash: merged false, with oursAt the first line of
// ours that it concerns.
struct SequenceMerge {
    bool merged = false;
    std::vector<std::string> lines;
    std::size_t oursAt = 0;
};
SequenceMerge mergeSequences(const std::vector<std::string>& base, const std::vector<std::string>& ours,
                             const std::vector<std::string>& theirs, Meeting meeting = Meeting::Clash);

}  // namespace opcdir
