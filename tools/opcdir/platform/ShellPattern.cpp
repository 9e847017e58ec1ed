/*
 * Matches a name against a shell pattern byte by byte, without recursion. The main loop walks both
 * strings and hands each "[" to matchBracket, which tests one byte and says where the pattern
 * resumes. On a mismatch the loop goes back to the latest "*" alone, since an earlier one could
 * gain nothing by taking more.
 */
#include "platform/ShellPattern.h"

#include <cctype>

namespace opcdir {

namespace {

// An unknown class name matches no byte, though its text is still consumed.
bool inClass(const std::string& name, unsigned char c) {
    const int ch = c;
    if (name == "alpha") return std::isalpha(ch) != 0;
    if (name == "digit") return std::isdigit(ch) != 0;
    if (name == "alnum") return std::isalnum(ch) != 0;
    if (name == "upper") return std::isupper(ch) != 0;
    if (name == "lower") return std::islower(ch) != 0;
    if (name == "space") return std::isspace(ch) != 0;
    if (name == "blank") return ch == ' ' || ch == '\t';
    if (name == "punct") return std::ispunct(ch) != 0;
    if (name == "xdigit") return std::isxdigit(ch) != 0;
    if (name == "cntrl") return std::iscntrl(ch) != 0;
    if (name == "print") return std::isprint(ch) != 0;
    if (name == "graph") return std::isgraph(ch) != 0;
    return false;
}

enum class Bracket { Match, NoMatch, NotOne };

// The bracket expression whose "[" is just before at, against c; next is
// where the pattern goes on after its "]".
Bracket matchBracket(const std::string& p, std::size_t at, unsigned char c, std::size_t& next) {
    std::size_t i = at;
    const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    bool found = false;
    // Each turn takes at least one byte of the pattern.
    for (bool first = true; i < p.size(); first = false) {
        // A "]" in first place, even after "!", is a member of the set: "[]a]" matches "]" or "a".
        if (p[i] == ']' && !first) {
            next = i + 1;
            return found != negated ? Bracket::Match : Bracket::NoMatch;
        }
        if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            const std::size_t close = p.find(":]", i + 2);
            // Without a closing ":]" the "[" is an ordinary member.
            if (close != std::string::npos) {
                found = found || inClass(p.substr(i + 2, close - i - 2), c);
                i = close + 2;
                continue;
            }
        }
        unsigned char low = static_cast<unsigned char>(p[i]);
        if (low == '\\' && i + 1 < p.size()) low = static_cast<unsigned char>(p[++i]);
        ++i;
        unsigned char high = low;
        // A "-" just before "]" is no range, so "[a-]" matches "a" or "-".
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            high = static_cast<unsigned char>(p[i + 1]);
            i += 2;
            if (high == '\\' && i < p.size()) high = static_cast<unsigned char>(p[i++]);
        }
        // A reversed range such as "z-a" holds no byte.
        if (low <= c && c <= high) found = true;
    }
    return Bracket::NotOne;
}

}  // namespace

bool matchesShellPattern(const std::string& p, const std::string& s) {
    std::size_t pi = 0, si = 0;
    // The last "*" seen and where in the name its run ends: a later mismatch
    // lets that run take one byte more. Every retry moves that end on, so
    // the loop ends within pattern length times name length steps.
    std::size_t starP = std::string::npos, starS = 0;
    while (si < s.size()) {
        bool stepped = false;
        // A pattern used up while name bytes remain counts as a mismatch: "a*b" on "abxb" fails at
        // "x", then the star takes more.
        if (pi < p.size()) {
            const char c = p[pi];
            const auto byte = static_cast<unsigned char>(s[si]);
            if (c == '*') {
                // The star first takes nothing; starP is the pattern position just after it.
                starP = ++pi;
                starS = si;
                continue;
            }
            if (c == '[') {
                std::size_t next = 0;
                const Bracket r = matchBracket(p, pi + 1, byte, next);
                if (r == Bracket::Match) {
                    pi = next;
                    stepped = true;
                } else if (r == Bracket::NotOne && s[si] == '[') {
                    ++pi;
                    stepped = true;
                }
            } else if (c == '\\' && pi + 1 < p.size()) {
                if (p[pi + 1] == s[si]) {
                    pi += 2;
                    stepped = true;
                }
            } else if (c == '?' || c == s[si]) {
                ++pi;
                stepped = true;
            }
        }
        if (stepped) {
            ++si;
            continue;
        }
        if (starP == std::string::npos) return false;
        // For "*ab" on "aab", the second "a" fails against "b"; the star then takes the first "a"
        // and matching restarts at index 1.
        pi = starP;
        si = ++starS;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Once the name is used up, only stars may be left over, as they match an empty run.
    return pi == p.size();
}

}  // namespace opcdir
