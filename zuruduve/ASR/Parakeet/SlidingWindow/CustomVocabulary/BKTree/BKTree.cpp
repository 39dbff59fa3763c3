#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include <algorithm>
#include <map>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) { buildTree(terms); }

void BKTree::buildTree(const std::vector<CustomVocabularyTerm>& terms) {
    if (terms.empty()) return;
    std::vector<CharacterSequence> keys;
    keys.reserve(terms.size());
    for (const auto& t : terms) keys.emplace_back(t.textLowercased());

    // Bulk build without recursion (a list of equal keys makes a chain as
    // long as the list): the first entry of a group becomes the node, the
    // rest are grouped by their distance to it, in list order, and each
    // group becomes the subtree under that distance.
    struct Work {
        std::int64_t parent;  // -1 for the root
        int label;
        std::vector<std::size_t> group;
    };
    std::vector<Work> work;
    std::vector<std::size_t> all(terms.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    work.push_back(Work{-1, 0, std::move(all)});
    nodes_.reserve(terms.size());

    while (!work.empty()) {
        Work w = std::move(work.back());
        work.pop_back();
        std::size_t first = w.group.front();
        auto index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{terms[first], terms[first].textLowercased(), keys[first], {}});
        if (w.parent >= 0) {
            auto& children = nodes_[static_cast<std::size_t>(w.parent)].children;
            auto at = std::lower_bound(children.begin(), children.end(), std::make_pair(w.label, std::uint32_t{0}));
            children.insert(at, {w.label, index});
        }
        std::map<int, std::vector<std::size_t>> groups;
        for (std::size_t i = 1; i < w.group.size(); ++i) {
            std::size_t e = w.group[i];
            groups[CharacterSequence::editDistance(keys[e], keys[first])].push_back(e);
        }
        for (auto& [label, group] : groups) work.push_back(Work{static_cast<std::int64_t>(index), label, std::move(group)});
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty() || maxDistance < 0) return results;
    CharacterSequence q(platform::system::unicode::toLower(query));

    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        // Past the largest edge label plus the radius the exact distance
        // matters to nothing below, so the distance may stop early there.
        int largestLabel = node.children.empty() ? 0 : node.children.back().first;
        int bound = std::max(maxDistance, largestLabel + maxDistance);
        int d = CharacterSequence::boundedEditDistance(q, node.characters, bound);
        if (d <= maxDistance) results.push_back(SearchResult{node.term, node.normalizedText, d});
        if (d > bound) continue;
        int lo = std::max(0, d - maxDistance);
        int hi = d + maxDistance;
        auto it = std::lower_bound(node.children.begin(), node.children.end(), std::make_pair(lo, std::uint32_t{0}));
        for (; it != node.children.end() && it->first <= hi; ++it) stack.push_back(it->second);
    }
    return results;
}

}  // namespace zuruduve
