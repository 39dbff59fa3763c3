#include "zuruduve/TTS/Shared/AddedTokenMatcher.hpp"

#include <algorithm>
#include <map>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Canonical equivalence as the comparison of NFD forms; ASCII is its own.
std::string folded(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return unicode::nfd(text);
    return text;
}

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<TokenizerText::AddedToken>& tokens) {
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> byKey;
    ids_.reserve(tokens.size());
    characters_.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenizerText::AddedToken& t = tokens[i];
        ids_.push_back(t.id);
        characters_.push_back(t.characters);
        if (t.characters == 0) continue;
        auto& list = byKey[folded(t.content)];
        const bool seen = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == t.characters; });
        if (!seen) list.emplace_back(t.characters, i);
    }
    entries_.reserve(byKey.size());
    for (auto& [key, list] : byKey) entries_.push_back({key, std::move(list)});
}

std::size_t AddedTokenMatcher::match(const std::vector<std::string>& chars, std::size_t at) const {
    // [lo, hi) holds the keys that begin with the `depth` bytes read so far;
    // a key of exactly that length, if any, stands first.
    std::size_t lo = 0, hi = entries_.size(), depth = 0, best = ids_.size();
    for (std::size_t k = 1; at + k <= chars.size() && lo < hi; ++k) {
        for (unsigned char b : chars[at + k - 1]) {
            if (entries_[lo].key.size() == depth) ++lo;
            auto byteAt = [depth](const Entry& e) { return static_cast<unsigned char>(e.key[depth]); };
            const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(lo);
            const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(hi);
            const auto from = std::partition_point(first, last, [&](const Entry& e) { return byteAt(e) < b; });
            const auto to = std::partition_point(from, last, [&](const Entry& e) { return byteAt(e) == b; });
            lo = static_cast<std::size_t>(from - entries_.begin());
            hi = static_cast<std::size_t>(to - entries_.begin());
            ++depth;
            if (lo == hi) return best;
        }
        // A token matches here only if it is as many characters long as read.
        if (entries_[lo].key.size() == depth)
            for (const auto& [characters, index] : entries_[lo].tokens)
                if (characters == k) best = std::min(best, index);
    }
    return best;
}

std::vector<TokenizerText::Segment> AddedTokenMatcher::split(const std::string& text, const char* onlyAt) const {
    std::vector<TokenizerText::Segment> out;
    if (text.empty()) return out;
    if (entries_.empty()) {
        out.push_back({false, 0, text});
        return out;
    }
    const std::vector<std::string> chars = unicode::graphemes(text);
    // A grapheme never starts with a mark that reorders across its start, so
    // the NFD of a run of characters is the run of their NFDs.
    std::vector<std::string> keys;
    keys.reserve(chars.size());
    for (const std::string& c : chars) keys.push_back(folded(c));
    std::string pending;
    std::size_t i = 0;
    while (i < chars.size()) {
        const std::size_t found = !onlyAt || chars[i] == onlyAt ? match(keys, i) : ids_.size();
        if (found < ids_.size()) {
            if (!pending.empty()) out.push_back({false, 0, std::move(pending)});
            pending.clear();
            out.push_back({true, ids_[found], {}});
            i += characters_[found];
        } else {
            pending += chars[i];
            ++i;
        }
    }
    if (!pending.empty()) out.push_back({false, 0, std::move(pending)});
    return out;
}

}  // namespace zuruduve
