#pragma once
// Score selection of the streaming diarizers' speaker-cache compression.
//
// TopScores keeps the k highest (score, index) pairs of a stream of
// candidates in descending order by insertion: a newcomer goes after every
// kept pair with a greater or equal score and enters a full list only when
// strictly greater than its lowest score, so among equal scores the one
// offered first wins.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zuruduve {

class TopScores {
public:
    explicit TopScores(std::size_t k) : k_(k) { items_.reserve(k + 1); }
    void offer(float score, std::int64_t index);
    const std::vector<std::pair<float, std::int64_t>>& items() const noexcept { return items_; }
    void clear() { items_.clear(); }

private:
    std::size_t k_;
    std::vector<std::pair<float, std::int64_t>> items_;
};

// Cache positions chosen from frame-major scores with `speakers` columns.
struct CacheSelection {
    std::vector<std::int64_t> indices;  // a frame per position, 0 where disabled
    std::vector<bool> isDisabled;
};

// Adds `amount` to each speaker's min(frames, k) highest scores that are not
// -inf (earlier frames first on ties). Nothing for k or frames below 1.
void boostTopScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t k,
                    float amount);

// The k highest of all (speaker, frame) candidates, numbered speaker-major
// (s x frames + t, the lower number first on ties), sorted by that number and
// mapped back to frames; a position is disabled when nothing but -inf was
// left for it or when it holds one of the last `silenceFrames` frames.
// `emptyIndex` marks unfilled positions before the sort (raised past every
// real number when smaller).
CacheSelection selectCacheFrames(std::span<const float> scores, std::int64_t frames, std::int64_t speakers,
                                 std::int64_t k, std::int64_t emptyIndex, std::int64_t silenceFrames);

// Sets to -inf every score whose prediction is at most 0.5, and the
// non-positive scores of a speaker holding at least `minPositives` positive
// ones, over the first `frames` frame-major rows.
void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                      std::int64_t speakers, std::int64_t minPositives);

}  // namespace zuruduve
