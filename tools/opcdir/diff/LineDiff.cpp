#include "diff/LineDiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>

namespace opcdir {

namespace {

// The search over n lines of a and m of b; same(i, j) tells whether line i
// of a equals line j of b. Lines are compared where they stand, so that
// nothing but the script and two searches' diagonals is held.
template <typename Same>
class Myers {
public:
    Myers(long n, long m, Same same) : m_n(n), m_m(m), m_same(same) {
        // Past this many steps from each end the search takes the furthest
        // point reached: quadratic time on two unrelated files is not worth
        // a minimal script.
        const long lines = n + m;
        m_maxCost = std::max<long>(512, static_cast<long>(2 * std::sqrt(static_cast<double>(lines))));
        // Each cut-short search costs about the square of that and moves on
        // by about that many lines: past this budget of steps a small bound
        // keeps the rest linear.
        m_budget = kStepsPerLine * lines + (1L << 22);
    }

    // The work a cut-short search may do for each line before searches are
    // cut short soon.
    static constexpr long kStepsPerLine = 64;
    static constexpr long kSmallCost = 32;

    std::vector<EditOp> run() {
        m_ops.reserve(static_cast<std::size_t>(m_n + m_m));
        compare(0, m_n, 0, m_m);
        return std::move(m_ops);
    }

private:
    void emit(EditOp op, long count) { m_ops.insert(m_ops.end(), static_cast<std::size_t>(count), op); }

    void compare(long aLo, long aHi, long bLo, long bHi) {
        // The part after a split is taken on in this loop, not by recursion:
        // cut-short searches split off a little at a time, and would nest as
        // deep as the text is long. Each turn shrinks the ranges.
        long suffixes = 0;
        for (;;) {
            long prefix = 0;
            while (aLo + prefix < aHi && bLo + prefix < bHi && m_same(aLo + prefix, bLo + prefix)) ++prefix;
            emit(EditOp::Keep, prefix);
            aLo += prefix;
            bLo += prefix;
            long suffix = 0;
            while (aHi - suffix > aLo && bHi - suffix > bLo && m_same(aHi - suffix - 1, bHi - suffix - 1)) ++suffix;
            aHi -= suffix;
            bHi -= suffix;
            // The kept lines after each part come after all of it.
            suffixes += suffix;

            if (aLo == aHi) {
                emit(EditOp::Add, bHi - bLo);
                break;
            }
            if (bLo == bHi) {
                emit(EditOp::Remove, aHi - aLo);
                break;
            }
            long x = 0, y = 0;
            if (!split(aLo, aHi, bLo, bHi, x, y)) {
                emit(EditOp::Remove, aHi - aLo);
                emit(EditOp::Add, bHi - bLo);
                break;
            }
            compare(aLo, x, bLo, y);
            aLo = x;
            bLo = y;
        }
        emit(EditOp::Keep, suffixes);
    }

    // Finds where a shortest path through the edit graph of the ranges
    // crosses its middle, searching from both ends at once. The ranges are
    // not empty and differ in their first and last lines. False when no
    // split point would make progress.
    bool split(long aLo, long aHi, long bLo, long bHi, long& splitX, long& splitY) {
        const long n = aHi - aLo;
        const long m = bHi - bLo;
        // Steps past the cost bound are never taken: no room for them.
        const long maxD = (n + m + 1) / 2;
        const long reach = std::min(maxD, m_maxCost + 1);
        const long offset = reach + 1;
        const long length = 2 * reach + 3;
        std::vector<long> forwardStore(static_cast<std::size_t>(length), -1);
        std::vector<long> backwardStore(static_cast<std::size_t>(length), -1);
        // Diagonals are signed: indexed through pointers.
        long* forward = forwardStore.data();
        long* backward = backwardStore.data();
        forward[offset + 1] = 0;
        backward[offset + 1] = 0;
        const long delta = n - m;
        const bool odd = delta % 2 != 0;
        // Diagonals that ran off the graph are not searched again.
        long kForwardStart = 0, kForwardEnd = 0, kBackwardStart = 0, kBackwardEnd = 0;
        long bestX = 0, bestY = 0;

        for (long d = 0; d < maxD; ++d) {
            m_budget -= 2 * d + 2;
            if (m_budget < 0) m_maxCost = kSmallCost;
            if (d > m_maxCost) {
                if (bestX + bestY == 0 || (bestX == n && bestY == m)) return false;
                splitX = aLo + bestX;
                splitY = bLo + bestY;
                return true;
            }
            for (long k = -d + kForwardStart; k <= d - kForwardEnd; k += 2) {
                const long i = offset + k;
                long x = (k == -d || (k != d && forward[i - 1] < forward[i + 1])) ? forward[i + 1] : forward[i - 1] + 1;
                long y = x - k;
                while (x < n && y < m && m_same(aLo + x, bLo + y)) {
                    ++x;
                    ++y;
                }
                forward[i] = x;
                if (x > n) {
                    kForwardEnd += 2;
                } else if (y > m) {
                    kForwardStart += 2;
                } else {
                    if (x + y > bestX + bestY) {
                        bestX = x;
                        bestY = y;
                    }
                    if (odd) {
                        const long j = offset + delta - k;
                        if (j >= 0 && j < length && backward[j] != -1 && x >= n - backward[j]) {
                            splitX = aLo + x;
                            splitY = bLo + y;
                            return true;
                        }
                    }
                }
            }
            for (long k = -d + kBackwardStart; k <= d - kBackwardEnd; k += 2) {
                const long i = offset + k;
                long x = (k == -d || (k != d && backward[i - 1] < backward[i + 1])) ? backward[i + 1]
                                                                                       : backward[i - 1] + 1;
                long y = x - k;
                while (x < n && y < m && m_same(aLo + n - x - 1, bLo + m - y - 1)) {
                    ++x;
                    ++y;
                }
                backward[i] = x;
                if (x > n) {
                    kBackwardEnd += 2;
                } else if (y > m) {
                    kBackwardStart += 2;
                } else if (!odd) {
                    const long j = offset + delta - k;
                    if (j >= 0 && j < length && forward[j] != -1) {
                        const long fx = forward[j];
                        const long fy = fx - (j - offset);
                        if (fx >= n - x) {
                            splitX = aLo + fx;
                            splitY = bLo + fy;
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    long m_n, m_m;
    Same m_same;
    long m_maxCost;
    long m_budget;
    std::vector<EditOp> m_ops;
};

void appendLine(std::string& out, char mark, std::string_view line, bool packed = false) {
    out += mark;
    if (packed && !line.empty()) {
        out.append(static_cast<unsigned char>(line.front()), ' ');
        line.remove_prefix(1);
    }
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::string range(std::size_t start, std::size_t count) {
    // As diff -u writes it: an empty range names the line before it.
    if (count == 0) return std::to_string(start == 0 ? 0 : start - 1) + ",0";
    if (count == 1) return std::to_string(start);
    return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

namespace {

// Lines of a text by number, found once: where each starts, in Offset (32
// bits where the text is shorter than 4 GiB), so that the index costs a few
// bytes a line.
template <typename Offset>
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : m_text(text) {
        std::size_t start = 0;
        while (start < text.size()) {
            m_starts.push_back(static_cast<Offset>(start));
            const std::size_t newline = text.find('\n', start);
            start = newline == std::string_view::npos ? text.size() : newline + 1;
        }
        m_starts.push_back(static_cast<Offset>(text.size()));
    }
    std::size_t size() const { return m_starts.size() - 1; }
    std::string_view operator[](std::size_t i) const {
        return m_text.substr(m_starts[i], static_cast<std::size_t>(m_starts[i + 1] - m_starts[i]));
    }

private:
    std::string_view m_text;
    std::vector<Offset> m_starts;
};

template <typename Lines>
std::vector<EditOp> scriptOf(const Lines& a, const Lines& b) {
    const auto same = [&a, &b](long i, long j) {
        return std::string_view(a[static_cast<std::size_t>(i)]) == std::string_view(b[static_cast<std::size_t>(j)]);
    };
    return Myers<decltype(same)>(static_cast<long>(a.size()), static_cast<long>(b.size()), same).run();
}

// The hunks of a and b, whose first lines are line base + 1 of both texts.
template <typename Lines>
void hunksOf(const Lines& a, const Lines& b, std::size_t context, std::size_t base, bool packed,
             const std::function<void(const std::string&)>& hunk) {
    const std::vector<EditOp> ops = scriptOf(a, b);
    const std::size_t n = ops.size();
    std::string out;
    // Lines of a and of b before op i.
    std::size_t lineA = 0, lineB = 0;
    std::size_t i = 0;
    while (i < n) {
        if (ops[i] == EditOp::Keep) {
            ++i;
            ++lineA;
            ++lineB;
            continue;
        }
        // Only kept lines since the last hunk: the context before is theirs.
        const std::size_t start = i > context ? i - context : 0;
        std::size_t fromA = lineA - (i - start), fromB = lineB - (i - start);
        std::size_t lastChange = i;
        std::size_t j = i;
        while (j < n) {
            if (ops[j] != EditOp::Keep) {
                lastChange = j++;
                continue;
            }
            std::size_t run = 0;
            while (j + run < n && ops[j + run] == EditOp::Keep) ++run;
            if (j + run == n || run > 2 * context) break;
            j += run;
        }
        const std::size_t end = std::min(n, lastChange + 1 + context);
        std::size_t countA = 0, countB = 0;
        for (std::size_t k = start; k < end; ++k) {
            countA += ops[k] != EditOp::Add;
            countB += ops[k] != EditOp::Remove;
        }
        out += "@@ -" + range(base + fromA + 1, countA) + " +" + range(base + fromB + 1, countB) + " @@\n";
        for (std::size_t k = start; k < end; ++k) {
            switch (ops[k]) {
            case EditOp::Keep:
                appendLine(out, ' ', a[fromA++], packed);
                ++fromB;
                break;
            case EditOp::Remove: appendLine(out, '-', a[fromA++], packed); break;
            case EditOp::Add: appendLine(out, '+', b[fromB++], packed); break;
            }
            // A hunk of every line is handed over in pieces.
            if (out.size() >= (1u << 20)) {
                hunk(out);
                out.clear();
            }
        }
        lineA = fromA;
        lineB = fromB;
        i = end;
        hunk(out);
        out.clear();
    }
}

template <typename Lines>
std::string hunksOf(const Lines& a, const Lines& b, std::size_t context, std::size_t base, bool packed = false) {
    std::string all;
    hunksOf(a, b, context, base, packed, [&all](const std::string& hunk) { all += hunk; });
    return all;
}

// Where a and b differ, as [from, a.size() - tail) and [from, b.size() -
// tail): whole lines, with up to context equal lines kept on each side;
// before is the number of lines before from.
struct Middle {
    std::size_t from = 0, tail = 0, before = 0;
};

Middle middleOf(std::string_view a, std::string_view b, std::size_t context) {
    Middle m;
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t prefix = 0;
    while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
    // Back to the start of the line that differs, and context lines more.
    std::size_t from = a.substr(0, prefix).rfind('\n');
    from = from == std::string_view::npos ? 0 : from + 1;
    for (std::size_t k = 0; k < context && from > 0; ++k) {
        const std::size_t before = a.substr(0, from - 1).rfind('\n');
        from = before == std::string_view::npos ? 0 : before + 1;
    }
    std::size_t suffix = 0;
    while (suffix < shorter - from && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    // The tail starts a line in both: just after a newline inside it.
    std::size_t tail = suffix;
    const auto startsLine = [](std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; };
    if (!(startsLine(a, a.size() - tail) && startsLine(b, b.size() - tail))) {
        const std::string_view equal = a.substr(a.size() - suffix);
        const std::size_t newline = equal.find('\n');
        tail = newline == std::string_view::npos ? 0 : suffix - newline - 1;
    }
    for (std::size_t k = 0; k < context && tail > 0; ++k) {
        const std::string_view equal = a.substr(a.size() - tail);
        const std::size_t newline = equal.find('\n');
        tail = newline == std::string_view::npos || newline + 1 == equal.size() ? 0 : tail - newline - 1;
    }
    m.from = from;
    m.tail = tail;
    m.before = static_cast<std::size_t>(std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
    return m;
}

// f applied to the line indexes of the middles of a and b.
template <typename F>
auto onMiddles(std::string_view a, std::string_view b, const Middle& m, F f) {
    const std::string_view middleA = a.substr(m.from, a.size() - m.tail - m.from);
    const std::string_view middleB = b.substr(m.from, b.size() - m.tail - m.from);
    if (std::max(middleA.size(), middleB.size()) < (std::size_t{1} << 32))
        return f(LineIndex<std::uint32_t>(middleA), LineIndex<std::uint32_t>(middleB));
    return f(LineIndex<std::uint64_t>(middleA), LineIndex<std::uint64_t>(middleB));
}

}  // namespace

std::vector<EditOp> diffLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return scriptOf(a, b);
}

std::string unifiedHunks(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t context) {
    return hunksOf(a, b, context, 0);
}

std::string unifiedHunks(std::string_view a, std::string_view b, std::size_t context, bool packed) {
    std::string all;
    unifiedHunks(a, b, context, packed, [&all](const std::string& hunk) { all += hunk; });
    return all;
}

void unifiedHunks(std::string_view a, std::string_view b, std::size_t context, bool packed,
                  const std::function<void(const std::string&)>& hunk) {
    const Middle m = middleOf(a, b, context);
    onMiddles(a, b, m, [&](const auto& linesA, const auto& linesB) {
        hunksOf(linesA, linesB, context, m.before, packed, hunk);
        return 0;
    });
}

LineCounts changedLines(std::string_view a, std::string_view b) {
    return onMiddles(a, b, middleOf(a, b, 0), [](const auto& linesA, const auto& linesB) {
        LineCounts counts;
        for (const EditOp op : scriptOf(linesA, linesB)) {
            if (op == EditOp::Add) ++counts.added;
            if (op == EditOp::Remove) ++counts.removed;
        }
        return counts;
    });
}

std::size_t countLines(std::string_view text) {
    const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return newlines + (!text.empty() && text.back() != '\n');
}

void PackedText::append(const char* data, std::size_t size) {
    // At most one byte more than given: the count of spaces held back.
    const std::size_t needed = m_text.size() + size + 1;
    if (needed > m_text.capacity()) m_text.reserve(std::max(needed, m_text.capacity() + m_text.capacity() / 4));
    std::size_t i = 0;
    while (i < size) {
        if (m_lineStart) {
            if (data[i] == ' ' && m_spaces < 255) {
                ++m_spaces;
                ++i;
                continue;
            }
            m_text += static_cast<char>(m_spaces);
            m_spaces = 0;
            m_lineStart = false;
        }
        const void* newline = std::memchr(data + i, '\n', size - i);
        const std::size_t end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
        m_text.append(data + i, end - i);
        i = end;
        m_lineStart = newline != nullptr;
    }
}

std::string PackedText::take() {
    // A last line of spaces alone.
    if (m_lineStart && m_spaces > 0) {
        m_text += static_cast<char>(m_spaces);
        m_spaces = 0;
    }
    std::string out;
    out.swap(m_text);
    m_lineStart = true;
    m_spaces = 0;
    return out;
}

namespace {

// A stretch of base that one side replaced: base lines [baseBegin,
// baseEnd) became that side's [sideBegin, sideEnd).
struct Hunk {
    std::size_t baseBegin, baseEnd, sideBegin, sideEnd;
    int side;  // 0 ours, 1 theirs
};

std::vector<Hunk> hunksOf(const std::vector<EditOp>& ops, int side) {
    std::vector<Hunk> out;
    std::size_t a = 0, b = 0;
    bool open = false;
    for (const EditOp op : ops) {
        if (op == EditOp::Keep) {
            if (open) {
                out.back().baseEnd = a;
                out.back().sideEnd = b;
                open = false;
            }
            ++a;
            ++b;
            continue;
        }
        if (!open) {
            out.push_back({a, a, b, b, side});
            open = true;
        }
        if (op == EditOp::Remove)
            ++a;
        else
            ++b;
    }
    if (open) {
        out.back().baseEnd = a;
        out.back().sideEnd = b;
    }
    return out;
}

}  // namespace

SequenceMerge mergeSequences(const std::vector<std::string>& base, const std::vector<std::string>& ours,
                             const std::vector<std::string>& theirs, Meeting meeting) {
    const bool touchingApart = meeting != Meeting::Clash;
    const std::vector<std::string>* sides[2] = {&ours, &theirs};
    std::vector<Hunk> hunks = hunksOf(diffLines(base, ours), 0);
    const std::vector<Hunk> theirHunks = hunksOf(diffLines(base, theirs), 1);
    hunks.insert(hunks.end(), theirHunks.begin(), theirHunks.end());
    std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& x, const Hunk& y) {
        return x.baseBegin != y.baseBegin ? x.baseBegin < y.baseBegin : x.baseEnd < y.baseEnd;
    });

    SequenceMerge result;
    std::vector<std::string>& out = result.lines;
    std::size_t copied = 0;  // base lines before this are in out
    for (std::size_t i = 0; i < hunks.size();) {
        // Hunks that overlap or touch go together: a change right beside
        // another is no safe place to join them.
        const std::size_t groupBegin = hunks[i].baseBegin;
        std::size_t groupEnd = hunks[i].baseEnd;
        std::size_t j = i + 1;
        const auto joins = [&](const Hunk& h) {
            if (h.baseBegin < groupEnd) return true;
            if (h.baseBegin != groupEnd) return false;
            const bool inserts = h.baseBegin == h.baseEnd, follows = hunks[j - 1].baseBegin == hunks[j - 1].baseEnd;
            // In a list of whole items an insertion has its one place beside
            // an item changed; only insertions at one place meet.
            if (meeting == Meeting::BothKept) return inserts && follows;
            // Replacements side by side stand apart; an insertion beside
            // another change could go on either side of it.
            return !touchingApart || inserts || follows;
        };
        while (j < hunks.size() && joins(hunks[j])) groupEnd = std::max(groupEnd, hunks[j++].baseEnd);
        // Each side's lines for base [groupBegin, groupEnd).
        std::size_t from[2] = {0, 0}, to[2] = {0, 0};
        bool changed[2] = {false, false};
        for (std::size_t k = i; k < j; ++k) {
            const Hunk& h = hunks[k];
            if (!changed[h.side]) from[h.side] = h.sideBegin - (h.baseBegin - groupBegin);
            to[h.side] = h.sideEnd + (groupEnd - h.baseEnd);
            changed[h.side] = true;
        }
        const auto begin = [&](int side) { return sides[side]->begin() + static_cast<std::ptrdiff_t>(from[side]); };
        const auto end = [&](int side) { return sides[side]->begin() + static_cast<std::ptrdiff_t>(to[side]); };
        const bool insertions = groupBegin == groupEnd;
        if (changed[0] && changed[1] && insertions && meeting == Meeting::BothKept &&
            !std::equal(begin(0), end(0), begin(1), end(1))) {
            out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(copied),
                       base.begin() + static_cast<std::ptrdiff_t>(groupBegin));
            out.insert(out.end(), begin(0), end(0));
            out.insert(out.end(), begin(1), end(1));
            copied = groupEnd;
            i = j;
            continue;
        }
        if (changed[0] && changed[1] && !std::equal(begin(0), end(0), begin(1), end(1))) {
            result.oursAt = from[0];
            out.clear();
            return result;
        }
        out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(copied),
                   base.begin() + static_cast<std::ptrdiff_t>(groupBegin));
        const int side = changed[0] ? 0 : 1;
        out.insert(out.end(), begin(side), end(side));
        copied = groupEnd;
        i = j;
    }
    out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(copied), base.end());
    result.merged = true;
    return result;
}

}  // namespace opcdir
