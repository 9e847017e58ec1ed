// Reading and rewriting tags where they stand, for edits that must leave
// every other byte of a part as it was: the tokens of XmlMerge.h, their
// names and attributes.
#pragma once

#include "xml/XmlMerge.h"

#include <functional>
#include <tuple>
#include <vector>
#include <string>
#include <utility>

namespace opcdir {

std::string tokenText(const std::string& data, const MarkupToken& t);

// A start or an empty tag: one that opens an element.
inline bool opensElement(const MarkupToken& t) {
    return t.kind == MarkupToken::Kind::Start || t.kind == MarkupToken::Kind::Empty;
}

// The local name of the element a start, end or empty tag token is of.
std::string localName(const std::string& data, const MarkupToken& t);

// Each attribute of a start or empty tag token as written: its qualified
// name and where its value is, [begin, end) of data.
void forEachAttribute(const std::string& data, const MarkupToken& t,
                      const std::function<void(const std::string& name, std::size_t begin, std::size_t end)>& visit);

// Where the value of the attribute of that qualified name is in a tag
// token, or begin == npos when it has none.
std::pair<std::size_t, std::size_t> attributeAt(const std::string& data, const MarkupToken& t, const char* name);

// The index of the last token of the element whose start or empty tag is
// tokens[i]: i for an empty one, its end tag's for the others; npos where
// the element does not end.
std::size_t elementEnd(const std::vector<MarkupToken>& tokens, std::size_t i);

// Its value as written, "" when it has none.
std::string attributeOf(const std::string& data, const MarkupToken& t, const char* name);

// Replacements of stretches of one part's bytes, given in any order and
// made from the last back, so that each one's offsets hold.
class Edits {
public:
    void add(std::size_t begin, std::size_t end, std::string text) { m_list.emplace_back(begin, end, std::move(text)); }
    void apply(std::string& data);

private:
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> m_list;
};

}  // namespace opcdir
