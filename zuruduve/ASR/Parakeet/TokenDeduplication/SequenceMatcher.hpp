#pragma once
// Alignment searches over two token sequences (a left or previous one and a
// right or current one) with a caller-supplied element matcher.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

// One aligned run: left[leftStartIndex + i] matches right[rightStartIndex + i]
// for i < length.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
    // The longest L in [2, min(p, c, maxOverlap)] whose last L previous
    // elements match the first L current ones.
    template <class L, class R, class Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<L>& previous,
                                                              const std::vector<R>& current, std::int64_t maxOverlap,
                                                              Matcher&& matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        const std::int64_t a = std::min(p, maxOverlap);
        const std::int64_t b = std::min(c, maxOverlap);
        if (a < 2 || b < 2) return std::nullopt;
        for (std::int64_t len = std::min(a, b); len >= 2; --len) {
            bool all = true;
            for (std::int64_t i = 0; i < len && all; ++i)
                all = matcher(previous[static_cast<std::size_t>(p - len + i)], current[static_cast<std::size_t>(i)]);
            if (all) return SequenceMatch{p - len, 0, len};
        }
        return std::nullopt;
    }

    // The longest run of at least 2 elements between the last maxSearchLength
    // previous elements and the current ones, trying right starts below
    // boundarySearchFrames only (token positions, not frames). Among runs of
    // one length the smallest left start wins, then the smallest right start.
    template <class L, class R, class Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<L>& previous,
                                                                  const std::vector<R>& current,
                                                                  std::int64_t maxSearchLength,
                                                                  std::int64_t boundarySearchFrames, Matcher&& matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
        const std::int64_t lo = std::max<std::int64_t>(p - maxSearchLength, 0);
        for (std::int64_t len = std::min(c, maxSearchLength); len >= 2; --len) {
            for (std::int64_t j = lo; j <= p - len; ++j) {
                for (std::int64_t k = 0; k < c - len + 1 && k < boundarySearchFrames; ++k) {
                    bool all = true;
                    for (std::int64_t i = 0; i < len && all; ++i)
                        all = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(k + i)]);
                    if (all) return SequenceMatch{j, k, len};
                }
            }
        }
        return std::nullopt;
    }

    // A longest common subsequence as matches of length 1, in ascending
    // order of both indices; ties in the walk back move the right index.
    // Empty when either sequence is empty.
    template <class L, class R, class Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left,
                                                                   const std::vector<R>& right, Matcher&& matcher) {
        const std::size_t m = left.size(), n = right.size();
        std::vector<SequenceMatch> matches;
        if (m == 0 || n == 0) return matches;
        const std::size_t width = n + 1;
        std::vector<std::int32_t> table((m + 1) * width, 0);
        auto at = [&](std::size_t r, std::size_t s) -> std::int32_t& { return table[r * width + s]; };
        for (std::size_t r = 1; r <= m; ++r)
            for (std::size_t s = 1; s <= n; ++s)
                at(r, s) = matcher(left[r - 1], right[s - 1]) ? at(r - 1, s - 1) + 1
                                                              : std::max(at(r - 1, s), at(r, s - 1));
        std::size_t r = m, s = n;
        while (r >= 1 && s >= 1) {
            if (matcher(left[r - 1], right[s - 1])) {
                matches.push_back(SequenceMatch{static_cast<std::int64_t>(r - 1), static_cast<std::int64_t>(s - 1), 1});
                --r;
                --s;
            } else if (at(r - 1, s) > at(r, s - 1)) {
                --r;
            } else {
                --s;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }
};

}  // namespace zuruduve
