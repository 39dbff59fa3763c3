#pragma once
// Edit distance for vocabulary matching (insertions, deletions and
// substitutions cost 1 each; there is no transposition), and the parsing of
// token ids written as JSON keys.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve::StringUtils {

// Distance between two sequences (anything indexable with size()), in
// elements. The two table rows are kept per thread: matching runs this for
// every candidate of every word.
namespace detail {
template <class A, class B>
int editDistance(const A& a, const B& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    thread_local std::vector<int> previous, current;
    previous.resize(n + 1);
    current.resize(n + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= n; ++j) {
            int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[n];
}
}  // namespace detail

template <class T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return detail::editDistance(a, b);
}

// Distance between two strings in user-perceived characters (extended
// grapheme clusters); canonically equivalent characters are equal, so "é"
// precomposed equals "e" with a combining accent.
int levenshteinDistance(std::string_view a, std::string_view b);

// An optional sign then ASCII digits, nothing else, within the signed 64-bit
// range (or, for the second, the int range).
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);
std::optional<int> parseDecimalInt(std::string_view text);

// Integers in square brackets, separated by a comma and a blank: "[2, 1, 64]".
std::string formatIntegerList(const std::vector<std::int64_t>& values);

}  // namespace zuruduve::StringUtils
