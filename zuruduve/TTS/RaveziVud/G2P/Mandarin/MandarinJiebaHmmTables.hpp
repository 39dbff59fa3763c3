/*
 * Holds the parameters of the segmentation HMM and defines how they are loaded, saved and queried.
 * A table set comes from a directory, from raw bytes or from ready rows; the first goes through
 * the second, and malformed bytes raise a LoadError instead of giving a partial table. Once built,
 * it offers const access alone, and the rows are indexed by the raw values of JiebaHmmState.
 * encoded gives back bytes that the parsing constructor accepts.
 */
#pragma once
// The jieba segmenter's four-state HMM (begin, middle, end, single): start,
// transition and emission log-probabilities, read from and written to
// "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin"
// (little-endian single-precision values; emission records of a code point
// and four values).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

// The numbers are positions in Row and in the stored tables, so renumbering a state would change
// the meaning of existing data.
enum class JiebaHmmState : std::uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

struct JiebaHmmStates {
    static constexpr std::array<JiebaHmmState, 4> allCases = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                              JiebaHmmState::end, JiebaHmmState::single};
    static constexpr std::uint8_t rawValue(JiebaHmmState s) { return static_cast<std::uint8_t>(s); }
    static std::optional<JiebaHmmState> fromRawValue(std::uint8_t raw) {
        // Checked before the cast, since a raw value above 3 names no state.
        if (raw > 3) return std::nullopt;
        return static_cast<JiebaHmmState>(raw);
    }
};

class MandarinJiebaHmmTables {
public:
    class LoadError : public Error {
    public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(std::string what);
        static LoadError wrongSize(std::string what, long long expected, long long actual);
        Kind kind() const noexcept { return kind_; }
        const std::string& part() const noexcept { return part_; }
        long long expected() const noexcept { return expected_; }
        long long actual() const noexcept { return actual_; }
        // Compares the structured fields and leaves the message text out.
        bool operator==(const LoadError& o) const {
            return kind_ == o.kind_ && part_ == o.part_ && expected_ == o.expected_ && actual_ == o.actual_;
        }

    private:
        LoadError(Kind kind, std::string part, long long expected, long long actual, std::string message)
            : Error(std::move(message)), kind_(kind), part_(std::move(part)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string part_;
        // Both sizes stay 0 for a truncated error, which carries its detail in part_.
        long long expected_ = 0;
        long long actual_ = 0;
    };

    using Row = std::array<double, 4>;
    // Keyed by the character's scalar (in NFC).
    using Emit = std::unordered_map<char32_t, Row, platform::system::KeyedHash>;

    // Very low but finite, and within single-precision range, so sums that include it can still be
    // compared with each other.
    static constexpr double unknownCharLogProb = -3.14e38;

    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Stores the rows as given. The keys of emit must already be folded scalars, because emission
    // folds its argument and would not find an unfolded key.
    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emit emit);

    // The three parts as bytes: 16 for start, 64 for trans and 20 per entry for emit.
    struct Encoded {
        std::string start, trans, emit;
    };
    Encoded encoded() const;

    const Row& start() const noexcept { return start_; }
    const std::array<Row, 4>& trans() const noexcept { return trans_; }
    const Emit& emit() const noexcept { return emit_; }
    // The emission row of a character (one extended grapheme cluster), or null.
    const Row* emission(std::string_view character) const;

private:
    Row start_{};
    std::array<Row, 4> trans_{};
    Emit emit_;
};

}  // namespace zuruduve
