#pragma once
// The hash of every table whose keys come from outside the program (a
// downloaded vocabulary, merge list, lexicon or JSON object, a user's word
// list). std::hash of a string or integer is the same function in every
// process, so a file can be built whose keys all land in one bucket and turn
// each insertion into a scan of the ones before it. This hash is SipHash-1-3
// under a key drawn from the kernel once per process: nobody who writes a
// file can know where its keys will fall.
//
// Usable as the Hash of std::unordered_map/set with std::string keys, with
// lookup by std::string_view when the table also takes std::equal_to<>.
#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::system {

class KeyedHash {
public:
    using is_transparent = void;
    using Key = std::array<std::uint64_t, 2>;

    // The process key.
    KeyedHash() noexcept;
    // A fixed key: for tests that need the same hashes twice.
    explicit KeyedHash(const Key& key) noexcept : key_(key) {}

    std::size_t operator()(std::string_view s) const noexcept { return bytes(s.data(), s.size()); }
    std::size_t operator()(const std::string& s) const noexcept { return bytes(s.data(), s.size()); }
    std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
    std::size_t operator()(std::u32string_view s) const noexcept { return bytes(s.data(), s.size() * sizeof(char32_t)); }
    std::size_t operator()(const std::u32string& s) const noexcept { return (*this)(std::u32string_view(s)); }
    // Ids read from a file are keys chosen by it too. One word needs no
    // compression rounds: two keyed 64x64->128 multiplies folded (as wyhash
    // mixes a word) spread it at a fraction of SipHash's cost, which
    // matters where ids are looked up in merge loops.
    template <std::integral Integer>
    std::size_t operator()(Integer v) const noexcept {
        return static_cast<std::size_t>(word(static_cast<std::uint64_t>(v)));
    }

    // SipHash-c-d of `size` bytes under `key`, as its authors define it.
    template <int CompressionRounds, int FinalizationRounds>
    static std::uint64_t sipHash(const Key& key, const void* data, std::size_t size) noexcept;

    // Drawn from getrandom(2) at first use.
    static const Key& processKey() noexcept;

private:
    __extension__ using Wide = unsigned __int128;
    static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
        const Wide product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
    std::uint64_t word(std::uint64_t v) const noexcept {
        const Wide product = static_cast<Wide>(v ^ key_[0]) * (key_[1] | 1);
        return fold(static_cast<std::uint64_t>(product) ^ key_[1], static_cast<std::uint64_t>(product >> 64) ^ key_[0]);
    }
    std::size_t bytes(const void* data, std::size_t size) const noexcept {
        return static_cast<std::size_t>(sipHash<1, 3>(key_, data, size));
    }

    Key key_;
};

// String-keyed tables under the keyed hash, found by std::string_view too.
template <class Value>
using KeyedStringMap = std::unordered_map<std::string, Value, KeyedHash, std::equal_to<>>;
using KeyedStringSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

// The entries of a table in key order. Its own order follows the process
// key, so whatever a result takes from a walk over it (the entry an error
// names, which of two spellings wins) walks this instead.
template <class Table>
std::vector<const typename Table::value_type*> inKeyOrder(const Table& table) {
    std::vector<const typename Table::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        if constexpr (requires { a->first; }) return a->first < b->first;
        else return *a < *b;
    });
    return entries;
}

extern template std::uint64_t KeyedHash::sipHash<1, 3>(const Key&, const void*, std::size_t) noexcept;
extern template std::uint64_t KeyedHash::sipHash<2, 4>(const Key&, const void*, std::size_t) noexcept;

}  // namespace platform::system
