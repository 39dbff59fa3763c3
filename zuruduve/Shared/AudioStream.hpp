#pragma once
// Turns audio arriving in blocks of any size into fixed-length, possibly
// overlapping chunks, each with the stream time of its first sample. Chunks
// are taken on request or handed to a bound handler as soon as a write
// completes one. The startup strategy shapes the first chunks; the chunking
// strategy decides which samples are given up when the consumer lags and the
// bounded store overflows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks exactly one hop apart; overflow drops the oldest samples, as few as possible
    useMostRecent,  // a chunk is always the newest samples; overflow keeps one chunk's worth
};

enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    static AudioStreamError bufferTooSmall() { return AudioStreamError(Kind::bufferTooSmall); }
    static AudioStreamError invalidChunkSkip() { return AudioStreamError(Kind::invalidChunkSkip); }
    static AudioStreamError invalidChunkDuration() { return AudioStreamError(Kind::invalidChunkDuration); }
    Kind kind() const noexcept { return kind_; }
    bool operator==(const AudioStreamError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class AudioStream {
public:
    // Scheduling hint of asynchronous handlers.
    enum class TaskPriority { high, medium, low, userInitiated, utility, background };

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };
    // May throw; the failure reaches the writer that delivered the chunk.
    using ChunkHandler = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
    // Runs on the shared task pool, one job per chunk; must not throw.
    using AsyncChunkHandler = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    // Durations in seconds. An absent hop equals the chunk duration; an absent
    // capacity is chunkDuration + chunkSkip. Throws AudioStreamError:
    // invalidChunkDuration (chunk under 1 sample, or a rate or duration that is
    // not finite, or a rate that is not positive), invalidChunkSkip (hop under 1
    // sample, longer than the chunk, or not finite), bufferTooSmall (capacity
    // under one chunk or not finite), tested in this order.
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0.0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                         AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                         double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // `atTime` is the stream time at which the block ends. A time that is
    // not finite or too far out to place is ignored (the block is appended).
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Converted to mono float at the stream rate first; a conversion failure
    // is thrown before anything is stored.
    void write(const platform::audio::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);
    // Any other collection of floats is copied into a list first.
    template <std::ranges::input_range R>
        requires(!std::is_convertible_v<const R&, std::span<const float>> &&
                 std::is_convertible_v<std::ranges::range_value_t<R>, float>)
    void write(const R& samples, std::optional<double> atTime = std::nullopt) {
        std::vector<float> copy;
        for (auto&& s : samples) copy.push_back(static_cast<float>(s));
        write(std::span<const float>(copy), atTime);
    }

    std::optional<Chunk> readChunkIfAvailable();
    // Takes a chunk and calls body(chunk, startTime) with it. Returns the
    // body's result (optional), or whether a chunk was there for a body
    // returning nothing. The chunk counts as taken even if the body throws.
    template <class Body>
    auto withChunkIfAvailable(Body&& body) {
        using R = std::invoke_result_t<Body&, std::vector<float>&, double>;
        auto c = readChunkIfAvailable();
        if constexpr (std::is_void_v<R>) {
            if (!c) return false;
            body(c->chunk, c->chunkStartTime);
            return true;
        } else {
            if (!c) return std::optional<R>();
            return std::optional<R>(body(c->chunk, c->chunkStartTime));
        }
    }

    // Either form replaces any handler bound before.
    void bind(ChunkHandler handler);
    void bind(TaskPriority priority, AsyncChunkHandler handler);
    void unbind();

    double sampleRate() const noexcept { return sampleRate_; }
    double chunkDuration() const noexcept { return chunkDuration_; }
    double chunkSkip() const noexcept { return chunkSkip_; }
    std::int64_t chunkSize() const noexcept { return chunkSize_; }
    std::int64_t skipSize() const noexcept { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const noexcept { return chunkingStrategy_; }
    double chunkOverlap() const noexcept { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const noexcept { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;
    // The store's capacity in samples.
    std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(buffer_.size()); }
    // Diagnostics: valid samples in the store (negative: samples still to be
    // skipped) and the stream time of store position 0.
    std::int64_t writeIndex() const;
    double bufferStartTime() const;

private:
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
    std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                  std::int64_t shiftWriteIndexTo);
    void append(const float* samples, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    void forgetOldest(std::int64_t count);
    void deliver();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    std::int64_t chunkSize_ = 0;
    std::int64_t skipSize_ = 0;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex mutex_;
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const ChunkHandler> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    std::optional<AudioConverter> converter_;
};

}  // namespace zuruduve
