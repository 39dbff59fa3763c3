/*
 * Turns CTC log probabilities, one row per frame and one column per token, into text. The
 * MLMultiArray overloads check the array with arrayUsable, copy it into rows with framesOf and
 * call the row versions. Greedy decoding takes the best token of a frame; beam search carries the
 * best prefixes from frame to frame and, given a language model, adds a score for each finished
 * word. Both end in decodeCtcTokenIds, which joins the pieces and turns markers into spaces.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

namespace zuruduve {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581

// Spaces, tabs and the other space separators, not line breaks.
bool isHorizontalSpace(std::string_view character) {
    const auto scalars = platform::system::unicode::scalars(character);
    return scalars.size() == 1 && platform::system::unicode::isWhitespace(scalars[0]);
}

// Works on whole characters, so the three bytes of a leading marker go together.
std::string dropFirstCharacter(const std::string& s) {
    const auto characters = platform::system::unicode::graphemes(s);
    std::string out;
    for (std::size_t i = 1; i < characters.size(); ++i) out += characters[i];
    return out;
}

std::string trimHorizontal(const std::string& text) {
    const auto characters = platform::system::unicode::graphemes(text);
    std::size_t first = 0, last = characters.size();
    while (first < last && isHorizontalSpace(characters[first])) ++first;
    while (last > first && isHorizontalSpace(characters[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) out += characters[i];
    return out;
}

// framesOf relies on this check: it indexes shape()[1] and shape()[2] and reads contiguous data
// directly as floats.
bool arrayUsable(const ml::MLMultiArray& a) {
    if (a.shape().size() < 3 || a.dataType() != ml::MLMultiArrayDataType::Float32 || a.shape()[1] < 0 || a.shape()[2] < 0)
        return false;
    // An empty array (no batch, say) holds no frames whatever its dims claim;
    // one with values holds all T x V of the first batch entry.
    return a.shape()[1] == 0 || a.shape()[2] == 0 || a.count() > 0;
}

// Frames 0 ..< T of the first batch entry, read in row-major order.
std::vector<std::vector<float>> framesOf(const ml::MLMultiArray& a) {
    const std::int64_t T = a.shape()[1], V = a.shape()[2];
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(T), std::vector<float>(static_cast<std::size_t>(V)));
    const bool dense = a.isContiguous();
    const float* data = static_cast<const float*>(a.dataPointer());
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t v = 0; v < V; ++v)
            frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] =
                dense ? data[t * V + v] : static_cast<float>(a.value(t * V + v));
    return frames;
}

}  // namespace

// Computes log(exp(a) + exp(b)). Taking out the larger value keeps one term at exp(0) = 1: two
// inputs of -200 would both underflow to 0 as floats, but here give -200 + log 2, about -199.31.
// The early returns keep two -infinity inputs from becoming NaN.
float logAddExp(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

// Ids without a piece are dropped. With _ for the marker, the pieces "_he", "llo", "_you" become "
// hello you", and the trim removes the leading space.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary) {
    std::string joined;
    for (int id : ids) {
        auto it = vocabulary.find(id);
        if (it != vocabulary.end()) joined += it->second;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kMarker.size(), kMarker) == 0) {
            spaced += ' ';
            i += kMarker.size();
        } else {
            spaced += joined[i++];
        }
    }
    return trimHorizontal(spaced);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::map<int, std::string>& vocabulary, int blankId) {
    std::vector<int> ids;
    std::optional<int> previous;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        const int best = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
        // A repeat counts again only after something else came between, so previous is set on
        // blank frames too: with blank 0, the best ids 5 5 0 5 give 5 5. On a tie max_element
        // picks the lowest id.
        if (best != blankId && (!previous || *previous != best)) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const ml::MLMultiArray& logProbs, const std::map<int, std::string>& vocabulary,
                            int blankId) {
    if (!arrayUsable(logProbs)) return "";
    return ctcGreedyDecode(framesOf(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const std::map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const std::size_t V = logProbs.front().size();
    // The search indexes every row up to V, so a single shorter row ends it with an empty result;
    // values beyond V in a longer row are ignored.
    for (const auto& frame : logProbs)
        if (frame.size() < V) return "";
    // A negative value would turn huge when cast to size_t below. With a width of 0 no beam
    // survives and the result is empty.
    beamWidth = std::max(0, beamWidth);
    tokenCandidates = std::max(0, tokenCandidates);

    using Beams = std::map<std::vector<int>, CtcBeam>;
    Beams beams;
    // The empty prefix starts as if it had ended in a blank with probability 1, which is 0 as a
    // logarithm.
    beams.emplace(std::vector<int>{}, CtcBeam({}, 0.0f, kNegInf, 0.0f, {}));

    auto concat = [](const std::vector<std::string>& pieces) {
        std::string w;
        for (const auto& p : pieces) w += p;
        return w;
    };

    std::vector<int> candidates(V);
    for (const auto& frame : logProbs) {
        // A blankId outside the row makes the blank impossible instead of indexing past the row.
        const float blankScore =
            (blankId >= 0 && static_cast<std::size_t>(blankId) < V) ? frame[static_cast<std::size_t>(blankId)] : kNegInf;
        // The previous frame cut this list down to keep, so it is refilled. Ascending ids and the
        // stable sort let the lower id win a tie. The blank is taken out because it has its own
        // step below.
        candidates.resize(V);
        std::iota(candidates.begin(), candidates.end(), 0);
        candidates.erase(std::remove(candidates.begin(), candidates.end(), blankId), candidates.end());
        const std::size_t keep = std::min(candidates.size(), static_cast<std::size_t>(tokenCandidates));
        std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) {
            return frame[static_cast<std::size_t>(a)] > frame[static_cast<std::size_t>(b)];
        });
        candidates.resize(keep);

        Beams next;
        // Adds x to one probability of `prefix`; a new entry takes the given LM state.
        auto receive = [&](const std::vector<int>& prefix, bool blankField, float x, float lmScore,
                           const std::vector<std::string>& pieces, const std::optional<std::string>& prevWord) {
            // Several paths can reach the same prefix, and their probabilities add up. The LM
            // state follows from the prefix's tokens alone, so the one stored first can stay.
            auto it = next.find(prefix);
            if (it == next.end()) {
                next.emplace(prefix, CtcBeam(prefix, blankField ? x : kNegInf, blankField ? kNegInf : x, lmScore,
                                             pieces, prevWord));
            } else if (blankField) {
                it->second.pBlank = logAddExp(it->second.pBlank, x);
            } else {
                it->second.pNonBlank = logAddExp(it->second.pNonBlank, x);
            }
        };

        for (const auto& [prefix, h] : beams) {
            const float Th = logAddExp(h.pBlank, h.pNonBlank);
            // A blank leaves the prefix as it is whichever way the path ended, so the sum of both
            // probabilities moves on.
            receive(prefix, true, blankScore + Th, h.lmScore, h.wordPieces, h.prevWord);
            const auto last = h.lastToken();
            for (int c : candidates) {
                const float p = frame[static_cast<std::size_t>(c)];
                auto piece = vocabulary.find(c);
                const std::string s = piece == vocabulary.end() ? std::string() : piece->second;
                std::vector<std::string> pieces = h.wordPieces;
                std::optional<std::string> prevWord = h.prevWord;
                float change = 0;
                if (lm != nullptr) {
                    if (s.compare(0, kMarker.size(), kMarker) == 0) {
                        // A marker opens a new word, so only now is the collected one complete.
                        // With "hello" collected and "you" opening, "hello" is scored against the
                        // old prevWord, then replaces it, and pieces restarts with "you". The
                        // first marker finds nothing collected and scores nothing.
                        const std::string w = concat(h.wordPieces);
                        if (!w.empty()) {
                            change = wordBonus + lmWeight * lm->score(w, prevWord ? std::optional<std::string_view>(*prevWord)
                                                                                  : std::nullopt);
                            prevWord = w;
                        }
                        pieces.clear();
                        const std::string rest = dropFirstCharacter(s);
                        if (!rest.empty()) pieces.push_back(rest);
                    } else {
                        pieces.push_back(s);
                    }
                }
                std::vector<int> extended = prefix;
                extended.push_back(c);
                // A repeated token without a blank between collapses into the same prefix; only
                // paths that ended in a blank may start a second copy. When {7} first appears its
                // pBlank is -infinity, so {7, 7} stays impossible until a blank has followed the
                // first 7.
                if (last && *last == c) {
                    receive(prefix, false, h.pNonBlank + p, h.lmScore, h.wordPieces, h.prevWord);
                    receive(extended, false, h.pBlank + p, h.lmScore + change, pieces, prevWord);
                } else {
                    receive(extended, false, Th + p, h.lmScore + change, pieces, prevWord);
                }
            }
        }

        // These pointers refer into next, so the survivors are copied out before it goes away.
        // Equal totals keep the map's prefix order, which makes pruning repeatable.
        std::vector<const CtcBeam*> order;
        order.reserve(next.size());
        for (const auto& [prefix, beam] : next) order.push_back(&beam);
        std::stable_sort(order.begin(), order.end(),
                         [](const CtcBeam* a, const CtcBeam* b) { return a->total() > b->total(); });
        Beams pruned;
        for (std::size_t i = 0; i < order.size() && i < static_cast<std::size_t>(beamWidth); ++i)
            pruned.emplace(order[i]->prefix, *order[i]);
        beams = std::move(pruned);
    }

    // No marker follows the last word, so it is scored here, before the best beam is chosen.
    if (lm != nullptr) {
        for (auto& [prefix, beam] : beams) {
            const std::string w = concat(beam.wordPieces);
            if (!w.empty())
                beam.lmScore += wordBonus + lmWeight * lm->score(w, beam.prevWord ? std::optional<std::string_view>(*beam.prevWord)
                                                                                  : std::nullopt);
        }
    }
    // Stays null when pruning left no beam. On a tie the strict comparison keeps the prefix that
    // comes first in the map.
    const CtcBeam* best = nullptr;
    for (const auto& [prefix, beam] : beams)
        if (best == nullptr || beam.total() > best->total()) best = &beam;
    return best == nullptr ? std::string() : decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const ml::MLMultiArray& logProbs, const std::map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    if (!arrayUsable(logProbs)) return "";
    return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace zuruduve
