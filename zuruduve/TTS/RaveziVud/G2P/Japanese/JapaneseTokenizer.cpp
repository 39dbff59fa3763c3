/*
 * Finds the cheapest segmentation with a forward pass over the text and a walk back along
 * predecessor links. Each scalar position reached by an earlier word gets candidates from the
 * system lexicon, from the unknown-word entries, or from a ready span. Each candidate becomes a
 * node that keeps only its best predecessor and is listed under the byte where it ends. Positions
 * must be visited left to right, because a node's cost builds on finished nodes before it. The
 * cheapest node at the end of the text then yields the words.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseTokenizer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace uc = platform::system::unicode;

namespace {

using Entry = JapaneseMecabDictionary::Entry;
using CharInfo = JapaneseMecabDictionary::CharInfo;

// One word candidate in the lattice. Nodes refer to each other by index, since the vector holding
// them grows and may move. The default values describe node 0, the start of the text, with cost 0
// and right context 0.
struct Node {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t cost = 0;
    std::int64_t rightID = 0;
    std::int64_t featureOffset = -1;
    bool isUnknown = false;
    std::int64_t charType = 0;
    // 0 means the word follows the start of the text; -1 belongs to the start node itself.
    std::int64_t previous = -1;
    std::int64_t ready = -1;  // index of the ready word it stands for
};

// Bounds both the shifts of typeMask and the runEnds array, so a category must be checked against
// it before either use.
constexpr std::uint32_t kMaskBits = 18;

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {
    // Kept in the order of the names, so a character's defaultType indexes this list directly.
    for (const std::string& name : dictionary_->categoryNames())
        unknownByCategory_.push_back(dictionary_->unknown().entries(name));
    unknownDefault_ = dictionary_->unknown().entries(std::string("DEFAULT"));
    readyEntries_ = dictionary_->unknown().entries(std::string("NUMERIC"));
    if (readyEntries_.empty()) readyEntries_ = unknownDefault_;
    // Keeps the list non-empty, so a ready word that can be reached always gets a node, if need be
    // with zero contexts and cost.
    if (readyEntries_.empty()) readyEntries_.push_back(Entry{});
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(const std::string& text) const {
    return tokenize(text, {});
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(const std::string& text,
                                                                 const std::vector<ReadyWord>& readyWords) const {
    if (text.empty()) return {};
    const JapaneseMecabDictionary& d = *dictionary_;
    const std::vector<uc::ScalarSpan> spans = uc::scalarSpans(text);
    const std::size_t count = spans.size();
    const std::size_t total = text.size();
    const auto offsetOf = [&](std::size_t index) { return index < count ? spans[index].offset : total; };

    std::vector<CharInfo> infos(count);
    for (std::size_t i = 0; i < count; ++i) infos[i] = d.charInfo(spans[i].scalar);
    // For each category, where the run of scalars continuing it from each
    // index ends; computed once per text, on first need.
    std::array<std::vector<std::uint32_t>, kMaskBits> runEnds;
    // Filled from the back, so each category costs one pass however many positions ask. If scalars
    // 0, 1 and 3 of four are in the category, the ends are 2, 2, 2, 4, 4. The category must be
    // below kMaskBits.
    const auto runEnd = [&](std::uint32_t category, std::size_t from) -> std::size_t {
        std::vector<std::uint32_t>& ends = runEnds[category];
        if (ends.empty()) {
            ends.resize(count + 1);
            ends[count] = static_cast<std::uint32_t>(count);
            for (std::size_t i = count; i-- > 0;)
                ends[i] = (infos[i].typeMask >> category & 1u) ? ends[i + 1] : static_cast<std::uint32_t>(i);
        }
        return ends[from];
    };

    std::vector<Node> nodes(1);
    std::vector<std::vector<std::int64_t>> endingAt(total + 1);
    endingAt[0].push_back(0);

    // The usable ready spans, as scalar index ranges.
    struct Span {
        std::size_t first, last;  // scalars [first, last)
        std::int64_t word;
    };
    std::vector<Span> ready;
    {
        std::size_t si = 0;
        for (std::size_t r = 0; r < readyWords.size(); ++r) {
            const ReadyWord& w = readyWords[r];
            while (si < count && spans[si].offset < w.offset) ++si;
            std::size_t last = si;
            while (last < count && spans[last].offset < w.offset + w.length) ++last;
            // Both ends must fall on scalar boundaries. With three 3-byte characters, offset 3 and
            // length 6 give scalars [1, 3), but length 4 ends at byte 7 and is dropped. Since si
            // only moves forward, a word listed out of order is dropped too.
            const bool aligned = si < count && spans[si].offset == w.offset && w.length > 0 &&
                                 offsetOf(last) == w.offset + w.length && (ready.empty() || ready.back().last <= si);
            if (aligned) ready.push_back({si, last, static_cast<std::int64_t>(r)});
        }
    }
    std::size_t nextReady = 0;
    // The cheapest way to reach entry e at byte s: its cost and predecessor.
    const auto cheapestBefore = [&](std::size_t s, const Entry& e) {
        // The cheapest predecessor alone does not decide. With costs 100 and 80, connections 5 and
        // 30 and a word cost of 10, the totals are 115 and 120, so the first wins. If nothing ends
        // at s, previous stays -1.
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::int64_t previous = -1;
        for (std::int64_t p : endingAt[s]) {
            const Node& pn = nodes[static_cast<std::size_t>(p)];
            const std::int64_t cost = pn.cost + e.cost + d.connectionCost(pn.rightID, e.leftID);
            if (cost < best) {
                best = cost;
                previous = p;
            }
        }
        return std::pair{best, previous};
    };

    std::vector<Entry> candidates;
    std::vector<std::size_t> lengths;
    for (std::size_t si = 0; si < count; ++si) {
        const std::size_t s = spans[si].offset;
        const std::size_t n = spans[si].length;
        while (nextReady < ready.size() && ready[nextReady].last <= si) ++nextReady;
        // Words end before the next ready span; inside it only the ready word starts.
        std::size_t limit = count;
        if (nextReady < ready.size()) {
            const Span& r = ready[nextReady];
            if (si > r.first) continue;
            if (si == r.first) {
                // One node per entry lets the neighbours choose among the contexts; all of them
                // stand for the same ready word. This comes before the white-space test, so a
                // ready span may begin with white space.
                for (const Entry& e : readyEntries_) {
                    const auto [best, previous] = cheapestBefore(s, e);
                    if (previous < 0) break;
                    const std::size_t end = offsetOf(r.last);
                    nodes.push_back({static_cast<std::int64_t>(s), static_cast<std::int64_t>(end), best, e.rightID, -1,
                                     false, 0, previous, r.word});
                    endingAt[end].push_back(static_cast<std::int64_t>(nodes.size() - 1));
                }
                continue;
            }
            limit = r.first;
        }
        // No path reaches this byte, so a word starting here would have no predecessor.
        if (endingAt[s].empty()) continue;
        if (uc::hasWhiteSpaceProperty(spans[si].scalar)) {
            // Passes the nodes on unchanged, so the next word connects directly to the word before
            // the gap and pays that connection cost.
            std::vector<std::int64_t>& to = endingAt[s + n];
            to.insert(to.end(), endingAt[s].begin(), endingAt[s].end());
            continue;
        }
        const std::size_t byteLimit = offsetOf(limit);
        candidates = d.system().entries(text, s);
        // A word may end exactly where the ready span begins, but not beyond. This runs before
        // `known` is counted, so losing every lexicon match here brings in unknown words.
        std::erase_if(candidates, [&](const Entry& e) { return s + static_cast<std::size_t>(e.byteLength) > byteLimit; });
        const std::size_t known = candidates.size();
        const CharInfo& info = infos[si];
        if (known == 0 || info.invoke) {
            lengths.clear();
            // Skips repeats: a run of two characters with group set and length 2 proposes the run,
            // then one character, then the run again.
            const auto add = [&](std::size_t length) {
                if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) lengths.push_back(length);
            };
            // Categories past the mask's bits are continued by no scalar.
            const bool hasBit = info.defaultType < kMaskBits;
            const auto continues = [&](std::size_t i) { return hasBit && (infos[i].typeMask >> info.defaultType & 1u); };
            if (info.group && hasBit) {
                const std::size_t end = std::min(runEnd(info.defaultType, si), limit);
                if (end > si) add(offsetOf(end) - s);
            }
            for (std::size_t k = 1; k <= info.length; ++k) {
                const std::size_t i = si + k - 1;
                if (i >= limit || !continues(i)) break;
                add(offsetOf(i + 1) - s);
            }
            // Falls back to the single character, so that one the category rules do not cover can
            // still be crossed.
            if (lengths.empty()) add(n);
            const auto& entries =
                info.defaultType < unknownByCategory_.size() ? unknownByCategory_[info.defaultType] : unknownDefault_;
            for (std::size_t length : lengths)
                for (Entry e : entries) {
                    // The entry is a copy because its length must become that of the proposed
                    // text, while the shared list stays unchanged.
                    e.byteLength = static_cast<std::int64_t>(length);
                    candidates.push_back(e);
                }
        }
        // Lexicon words come before unknown ones, and this creation order settles ties. It also
        // lets `c >= known` tell the two apart.
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            const Entry& e = candidates[c];
            const auto [best, previous] = cheapestBefore(s, e);
            const std::size_t end = s + static_cast<std::size_t>(e.byteLength);
            nodes.push_back({static_cast<std::int64_t>(s), static_cast<std::int64_t>(end), best, e.rightID,
                             e.featureOffset, c >= known, info.defaultType, previous});
            endingAt[end].push_back(static_cast<std::int64_t>(nodes.size() - 1));
        }
    }

    std::int64_t chosen = -1;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t index : endingAt[total]) {
        // The start node gets here when the text is all white space; it is not a word.
        if (index == 0) continue;
        const Node& node = nodes[static_cast<std::size_t>(index)];
        // The end of the text counts as left context 0, matching the right context 0 of the start
        // node.
        const std::int64_t cost = node.cost + d.connectionCost(node.rightID, 0);
        if (cost < best) {
            best = cost;
            chosen = index;
        }
    }
    if (chosen < 0) return {};

    std::vector<std::int64_t> path;
    for (std::int64_t index = chosen;;) {
        path.push_back(index);
        const std::int64_t previous = nodes[static_cast<std::size_t>(index)].previous;
        // Stops at node 0, which must not be emitted as a word.
        if (previous < 1) break;
        index = previous;
    }
    std::reverse(path.begin(), path.end());

    std::vector<Word> words;
    words.reserve(path.size());
    for (std::int64_t index : path) {
        const Node& node = nodes[static_cast<std::size_t>(index)];
        if (node.ready >= 0) {
            words.push_back(readyWords[static_cast<std::size_t>(node.ready)].word);
            continue;
        }
        Word w;
        w.surface = uc::replacingInvalidUtf8(std::string_view(text).substr(
            static_cast<std::size_t>(node.start), static_cast<std::size_t>(node.end - node.start)));
        // An unknown word's feature offset comes from the unknown lexicon, so it must not be
        // looked up in the system one.
        if (!node.isUnknown) {
            JapaneseMecabDictionary::Feature f = d.system().feature(node.featureOffset);
            w.pron = std::move(f.pron);
            w.kana = std::move(f.kana);
        }
        w.charType = node.charType;
        w.isUnknown = node.isUnknown;
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace zuruduve
