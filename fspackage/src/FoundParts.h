// The parts open found in the package folder, by name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace opc {
namespace fspackage {

class FileSystemPart;

// Kept in one array in name order, which is the order a listing nearly
// always hands them in: each is appended, not inserted into a tree, and a
// part costs its entry alone. A part taken out leaves a gap that iteration
// passes over, so that taking one out moves none of the others. The names
// the entries key on must stay readable while the entries are kept, gaps
// included (they are in the package's part memory, which frees nothing
// before it is released).
class FoundParts {
public:
    using value_type = std::pair<const std::u16string_view, FileSystemPart*>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FoundParts::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return *m_at; }
        pointer operator->() const { return m_at; }
        const_iterator& operator++() {
            ++m_at;
            skipGaps();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const const_iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const const_iterator& other) const { return m_at != other.m_at; }

    private:
        friend class FoundParts;
        const_iterator(const value_type* at, const value_type* end) : m_at(at), m_end(end) { skipGaps(); }
        void skipGaps() {
            while (m_at != m_end && !m_at->second) ++m_at;
        }
        const value_type* m_at = nullptr;
        const value_type* m_end = nullptr;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return const_iterator(data(), data() + m_entries.size()); }
    const_iterator end() const { return const_iterator(data() + m_entries.size(), data() + m_entries.size()); }
    std::size_t size() const { return m_live; }
    bool empty() const { return m_live == 0; }

    // The first part whose name is not below name.
    const_iterator lower_bound(std::u16string_view name) const {
        return const_iterator(rawLowerBound(name), data() + m_entries.size());
    }
    const_iterator find(std::u16string_view name) const {
        const value_type* at = rawLowerBound(name);
        if (at == data() + m_entries.size() || at->first != name || !at->second) return end();
        return const_iterator(at, data() + m_entries.size());
    }
    std::size_t count(std::u16string_view name) const { return find(name) != end() ? 1 : 0; }

    void erase(const_iterator it) {
        m_entries[static_cast<std::size_t>(it.m_at - data())].second = nullptr;
        --m_live;
    }
    void clear() {
        // Its memory too: a large package's array is large.
        std::vector<value_type>().swap(m_entries);
        m_live = 0;
        m_sorted = true;
    }

    // Adds part under name, as a listing hands them; put in order, and the
    // names listed twice settled, by settle.
    void add(std::u16string_view name, FileSystemPart* part) {
        if (!m_entries.empty() && !(m_entries.back().first < name)) m_sorted = false;
        m_entries.emplace_back(name, part);
        ++m_live;
    }
    // After the adds: returns the parts another part of the same name, added
    // later, took the place of.
    std::vector<FileSystemPart*> settle() {
        std::vector<FileSystemPart*> replaced;
        if (m_sorted) return replaced;
        std::vector<std::size_t> order(m_entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return m_entries[a].first < m_entries[b].first; });
        std::vector<value_type> sorted;
        sorted.reserve(m_entries.size());
        m_live = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const value_type& entry = m_entries[order[k]];
            if (!entry.second) continue;
            // Of equal names the last added wins.
            if (k + 1 < order.size() && m_entries[order[k + 1]].first == entry.first) {
                replaced.push_back(entry.second);
                continue;
            }
            sorted.push_back(entry);
            ++m_live;
        }
        m_entries.swap(sorted);
        m_sorted = true;
        return replaced;
    }
    // Stores part under name, at its place; returns the part it took the
    // place of, or null.
    FileSystemPart* put(std::u16string_view name, FileSystemPart* part) {
        const value_type* at = rawLowerBound(name);
        const std::size_t i = static_cast<std::size_t>(at - data());
        if (i < m_entries.size() && m_entries[i].first == name) {
            // The entry keeps its key: the name it views outlives any part
            // that leaves the array.
            FileSystemPart* was = m_entries[i].second;
            if (!was) ++m_live;
            m_entries[i].second = part;
            return was;
        }
        // Rare (a part put back where it was is found above): the array
        // is made again around it.
        std::vector<value_type> grown;
        grown.reserve(m_entries.size() + 1);
        for (std::size_t k = 0; k < i; ++k) grown.push_back(m_entries[k]);
        grown.emplace_back(name, part);
        for (std::size_t k = i; k < m_entries.size(); ++k) grown.push_back(m_entries[k]);
        m_entries.swap(grown);
        ++m_live;
        return nullptr;
    }

private:
    const value_type* data() const { return m_entries.data(); }
    // Gaps keep their names, so the halving sees one sorted array.
    const value_type* rawLowerBound(std::u16string_view name) const {
        return std::lower_bound(data(), data() + m_entries.size(), name,
                                [](const value_type& entry, std::u16string_view n) { return entry.first < n; });
    }

    std::vector<value_type> m_entries;
    std::size_t m_live = 0;
    bool m_sorted = true;  // the adds came in name order, each once
};

}  // namespace fspackage
}  // namespace opc
