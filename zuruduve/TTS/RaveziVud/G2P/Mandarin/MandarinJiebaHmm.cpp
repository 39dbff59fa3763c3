/*
 * Splits text into words by finding the likeliest tag sequence under the HMM and cutting after
 * each end or single tag. segment breaks the text into grapheme clusters, asks segmentLengths for
 * the word sizes and glues the clusters together again by those counts. segmentLengths fills a
 * score and a back pointer per character and state from left to right, then follows the pointers
 * from the last character to the first. The tables are just read, so calls share no changing
 * state.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <limits>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace {

// These numbers index the rows of the start, transition and emission tables, so they must keep the
// order in which the tables are stored.
constexpr std::size_t B = 0, M = 1, E = 2, S = 3;
// The states each state may be reached from, in order of preference.
constexpr std::size_t allowedPredecessors[4][2] = {{E, S}, {M, B}, {B, M}, {S, E}};

}  // namespace

std::vector<std::size_t> MandarinJiebaHmm::segmentLengths(const std::vector<std::string>& chars) const {
    const std::size_t n = chars.size();
    if (n == 0) return {};
    if (n == 1) return {1};
    constexpr double minusInf = -std::numeric_limits<double>::infinity();
    constexpr double unknown = MandarinJiebaHmmTables::unknownCharLogProb;
    // Finite, unlike minusInf, so a path through an unknown character still beats an impossible
    // one. The sums need double: two such values already exceed the float range.
    const MandarinJiebaHmmTables::Row unknownRow = {unknown, unknown, unknown, unknown};
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    std::vector<std::array<double, 4>> v(n, {minusInf, minusInf, minusInf, minusInf});
    std::vector<std::array<std::uint8_t, 4>> back(n, {0, 0, 0, 0});

    // Returns a reference to a table row or to unknownRow, which is why unknownRow must outlive
    // the uses of the lambda.
    const auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Row& {
        const auto* row = tables_.emission(chars[t]);
        return row != nullptr ? *row : unknownRow;
    };
    const auto& e0 = emission(0);
    // A word cannot open in middle or end, so these two keep minus infinity at the first
    // character.
    for (std::size_t s : {B, S}) v[0][s] = start[s] + e0[s];
    for (std::size_t s = 0; s < 4; ++s) back[0][s] = static_cast<std::uint8_t>(s);

    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        for (std::size_t j = 0; j < 4; ++j) {
            double best = minusInf;
            std::size_t choice = allowedPredecessors[j][0];
            for (std::size_t p : allowedPredecessors[j]) {
                const double score = e[j] + (v[t - 1][p] + trans[p][j]);
                // Strict, so on a tie the predecessor listed first stays. If neither beats minus
                // infinity, choice is still a legal predecessor and the trace back stays well
                // formed.
                if (best < score) {
                    best = score;
                    choice = p;
                }
            }
            v[t][j] = best;
            back[t][j] = static_cast<std::uint8_t>(choice);
        }
    }

    // `end` wins ties; a NaN comparison falls to `single`.
    std::size_t state = v[n - 1][E] >= v[n - 1][S] ? E : S;
    std::vector<std::uint8_t> states(n);
    states[n - 1] = static_cast<std::uint8_t>(state);
    // Stops at 1 because back[t] names the state at t - 1; the unsigned t thus never wraps below
    // zero.
    for (std::size_t t = n - 1; t >= 1; --t) {
        state = back[t][state];
        states[t - 1] = static_cast<std::uint8_t>(state);
    }

    std::vector<std::size_t> lengths;
    std::size_t wordStart = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The tags B E S close words at k = 1 and k = 2, giving the lengths 2 and 1.
        if (states[k] == E || states[k] == S) {
            lengths.push_back(k + 1 - wordStart);
            wordStart = k + 1;
        }
    }
    if (wordStart < n) lengths.push_back(n - wordStart);  // never taken: the trace ends in end or single
    return lengths;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const auto chars = platform::system::unicode::graphemes(text);
    if (chars.size() <= 1) return chars.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(text)};
    std::vector<std::string> words;
    std::size_t at = 0;
    for (std::size_t len : segmentLengths(chars)) {
        std::string word;
        for (std::size_t k = 0; k < len; ++k) word += chars[at + k];
        words.push_back(std::move(word));
        at += len;
    }
    return words;
}

}  // namespace zuruduve
