/*
 * Finds names and attribute values by scanning a tag's bytes where they stand, without a parser,
 * so that the offsets can serve for edits in place. forEachAttribute does the scanning;
 * attributeAt picks one value's range from it and attributeOf copies that range out, with
 * references left unresolved. Edits then replaces such ranges in the same string, after which
 * offsets and tokens taken earlier may no longer fit.
 */
#include "xml/Tags.h"

#include <algorithm>

namespace opcdir {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string tokenText(const std::string& data, const MarkupToken& t) {
    return data.substr(t.begin, t.end - t.begin);
}

std::string localName(const std::string& data, const MarkupToken& t) {
    // Steps over "</" or "<". In "</w:p>" the name first spans "w:p", then the colon moves its
    // start on to "p".
    std::size_t at = t.begin + (t.kind == MarkupToken::Kind::End ? 2 : 1);
    std::size_t end = at;
    while (end < t.end && !isBlank(data[end]) && data[end] != '/' && data[end] != '>') ++end;
    // Within the name: a search past it would make every token cost the part.
    for (std::size_t i = at; i < end; ++i)
        if (data[i] == ':') at = i + 1;
    return data.substr(at, end - at);
}

void forEachAttribute(const std::string& data, const MarkupToken& t,
                      const std::function<void(const std::string& name, std::size_t begin, std::size_t end)>& visit) {
    std::size_t i = t.begin + 1;
    while (i < t.end && !isBlank(data[i]) && data[i] != '/' && data[i] != '>') ++i;
    while (i < t.end) {
        while (i < t.end && isBlank(data[i])) ++i;
        const std::size_t nameBegin = i;
        while (i < t.end && data[i] != '=' && !isBlank(data[i]) && data[i] != '>' && data[i] != '/') ++i;
        const std::string name = data.substr(nameBegin, i - nameBegin);
        while (i < t.end && data[i] != '=' && data[i] != '>') ++i;
        // The usual way out: after the last attribute only blanks, "/" and ">" remain, so no "="
        // is found.
        if (i >= t.end || data[i] != '=') return;
        ++i;
        while (i < t.end && data[i] != '"' && data[i] != '\'') ++i;
        if (i >= t.end) return;
        // Only the same quote closes the value, so the other quote and ">" may stand inside it.
        const char quote = data[i];
        const std::size_t valueBegin = ++i;
        while (i < t.end && data[i] != quote) ++i;
        if (i >= t.end) return;
        // The range leaves the quotes out, so a replacement stays quoted.
        visit(name, valueBegin, i);
        ++i;
    }
}

std::pair<std::size_t, std::size_t> attributeAt(const std::string& data, const MarkupToken& t, const char* name) {
    std::pair<std::size_t, std::size_t> at{std::string::npos, std::string::npos};
    forEachAttribute(data, t, [&](const std::string& attribute, std::size_t begin, std::size_t end) {
        // The scan cannot be stopped early, so the first match is kept and later ones are passed
        // over.
        if (at.first == std::string::npos && attribute == name) at = {begin, end};
    });
    return at;
}

std::size_t elementEnd(const std::vector<MarkupToken>& tokens, std::size_t i) {
    if (tokens[i].kind != MarkupToken::Kind::Start) return i;
    // Counts nesting without comparing names, so it relies on balanced tags. An empty tag leaves
    // depth alone: for a start, an empty and an end tag, depth goes 1, 1, 0.
    for (int depth = 1; depth > 0;) {
        if (++i >= tokens.size()) return std::string::npos;
        if (tokens[i].kind == MarkupToken::Kind::Start) ++depth;
        if (tokens[i].kind == MarkupToken::Kind::End) --depth;
    }
    return i;
}

std::string attributeOf(const std::string& data, const MarkupToken& t, const char* name) {
    const auto at = attributeAt(data, t, name);
    return at.first == std::string::npos ? std::string() : data.substr(at.first, at.second - at.first);
}

void Edits::apply(std::string& data) {
    // Ranges must not overlap, and two edits with the same begin have no fixed order. The list is
    // kept afterwards, so apply is meant to run once.
    std::sort(m_list.begin(), m_list.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    for (const auto& edit : m_list) data.replace(std::get<0>(edit), std::get<1>(edit) - std::get<0>(edit), std::get<2>(edit));
}

}  // namespace opcdir
