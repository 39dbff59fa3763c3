/*
 * Collects incoming samples in a fixed buffer and cuts them into chunks that may overlap. Each
 * write converts its input if needed, aligns it with its timestamp, appends it under the lock and
 * then calls deliver, which hands out finished chunks with the lock released. Without a handler,
 * chunks wait for readChunkIfAvailable. writeIndex_ counts the valid samples and bufferStartTime_
 * is the time of buffer_[0]; whatever shifts one has to shift the other.
 */
#include "zuruduve/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/system/TaskPool.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace {

// Sample positions beyond this (about 8900 years at 16 kHz) are not placed in time.
constexpr double maxPosition = 4503599627370496.0;  // 2^52

// Rounds halves away from zero; nullopt when the product is not finite or too large.
std::optional<std::int64_t> samplesFor(double seconds, double rate) {
    const double x = seconds * rate;
    // Tested before rounding, because llround has no defined result for NaN or for values outside
    // its range.
    if (!std::isfinite(x) || std::fabs(x) >= maxPosition) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(x));
}

const char* kindIndex(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall: return "0";
        case AudioStreamError::Kind::invalidChunkSkip: return "1";
        case AudioStreamError::Kind::invalidChunkDuration: return "2";
    }
    return "0";
}

}  // namespace

// No text of its own: the generic description of an error value.
AudioStreamError::AudioStreamError(Kind kind)
    : Error(std::string("The operation couldn\u2019t be completed. (Zuruduve.AudioStreamError error ") + kindIndex(kind) +
            ".)"),
      kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) throw AudioStreamError::invalidChunkDuration();
    auto chunk = samplesFor(chunkDuration_, sampleRate);
    if (!chunk || *chunk < 1) throw AudioStreamError::invalidChunkDuration();
    auto skip = samplesFor(chunkSkip_, sampleRate);
    // A skip longer than the chunk would make the overlap chunkSize_ - skipSize_ negative, and the
    // overlap is used as a buffer position.
    if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError::invalidChunkSkip();
    chunkSize_ = *chunk;
    skipSize_ = *skip;
    // By default there is room for one chunk plus one skip: 1 s chunks with a 0.5 s skip at 16000
    // Hz give 24000 samples.
    auto capacity = samplesFor(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate);
    if (!capacity || *capacity < chunkSize_) throw AudioStreamError::bufferTooSmall();

    buffer_.assign(static_cast<std::size_t>(*capacity), 0.0f);
    converter_.emplace(sampleRate, false);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // Treats the overlap as already filled with zeros and moves the start time back by the
            // same amount. With a 1 s chunk and a 0.5 s skip, the first full chunk is ready after
            // 0.5 s of audio.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk is one skip long; readChunkIfAvailable then lengthens it step by
            // step up to the full size.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() = default;

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::writeIndex() const {
    std::shared_lock lock(mutex_);
    return writeIndex_;
}

double AudioStream::bufferStartTime() const {
    std::shared_lock lock(mutex_);
    return bufferStartTime_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::audio::PcmBuffer& buffer, std::optional<double> atTime) {
    // Resampling happens before the lock is taken, so readers are not held up by it.
    std::vector<float> samples = converter_->resampleBuffer(buffer);
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    platform::audio::PcmBuffer pcm = converter_->extractAVAudioPCMBuffer(sampleBuffer);
    std::vector<float> samples = converter_->convertBuffer(pcm, *converter_->targetFormat());
    writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return;
    {
        std::unique_lock lock(mutex_);
        if (atTime) {
            // atTime marks the end of these samples, not their beginning, so it is compared with
            // the position after they would be appended.
            auto end = samplesFor(*atTime, sampleRate_);
            auto start = samplesFor(bufferStartTime_, sampleRate_);
            if (end && start) {
                const std::int64_t position = *start + writeIndex_;
                const std::int64_t gap = *end - (position + n);
                // With 8000 samples buffered from time 0 at 16000 Hz and 1600 new ones, atTime 0.7
                // means an end at 11200, so 1600 zeros fill the gap. atTime 0.5 gives -1600, and
                // the new samples overwrite the last 1600.
                if (gap > 0) {
                    appendZeros(gap, n);
                } else if (gap < 0) {
                    writeIndex_ += gap;
                    // The samples begin before the buffer does: the start time moves back by the
                    // excess and all buffered audio is given up.
                    if (writeIndex_ < 0) {
                        bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                        writeIndex_ = 0;
                    }
                }
            }
        }
        append(samples.data(), n);
    }
    // Runs after the lock is released, since it takes the lock itself and the handler may call
    // back into the stream.
    deliver();
}

// Makes room for count samples and returns how many of the newest ones to store at writeIndex_. If
// they would pass the cap, the oldest are forgotten so that the buffer ends at shiftWriteIndexTo:
// with 20000 held, 8000 coming, a cap of 24000 and a target of 16000, 12000 are dropped and 8000
// remain before the append.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
    std::int64_t end = writeIndex_ + count;
    if (end > cappingWriteIndexAt) {
        forgetOldest(end - shiftWriteIndexTo);
        end = shiftWriteIndexTo;
    }
    // Nothing of this input would land inside the buffer. A negative writeIndex_ is kept, so that
    // the next append skips as many of its leading samples.
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    // A negative index means that the first samples fall before the buffer: at -2000, just 6000 of
    // 8000 samples are stored, from position 0.
    const std::int64_t before = writeIndex_;
    writeIndex_ = 0;
    return count + before;
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    // On overflow, useMostRecent cuts down to a single chunk, whereas the other strategy keeps as
    // much audio as the buffer can hold.
    const std::int64_t shift =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity, shift);
    if (added < 1) return;
    // Skips the leading samples that did not fit, so the newest ones survive.
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t shift =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    // Both limits are lowered by the samples that follow, so the coming append fits without a
    // second shift. A huge gap costs no more than filling the buffer, because surplus zeros are
    // counted but not written.
    const std::int64_t added =
        prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, shift - beforeAdding);
    if (added < 1) return;
    std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + added, 0.0f);
    writeIndex_ += added;
}

void AudioStream::forgetOldest(std::int64_t count) {
    // count may exceed writeIndex_; then there is nothing left to move and the index goes
    // negative, for prepareToAppendAndReturnNumAdded to resolve. The ranges can overlap, hence
    // memmove.
    if (count < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(mutex_);
    const std::int64_t length = temporaryChunkSize_;
    if (writeIndex_ < length) return std::nullopt;
    Chunk c;
    // Fixed skip hands out the oldest samples so that none are left out; the other strategy takes
    // the newest and passes over any backlog.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        c.chunk.assign(buffer_.begin(), buffer_.begin() + length);
        c.chunkStartTime = bufferStartTime_;
    } else {
        c.chunk.assign(buffer_.begin() + (writeIndex_ - length), buffer_.begin() + writeIndex_);
        c.chunkStartTime = bufferStartTime_ + static_cast<double>(writeIndex_ - length) / sampleRate_;
    }
    // A full chunk keeps its overlap for the next one: with chunk 16000 and skip 8000,
    // useMostRecent retains just the newest 8000 samples, however many were waiting.
    if (length == chunkSize_) {
        if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip)
            forgetOldest(skipSize_);
        else
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
    } else {
        // While ramping up nothing is forgotten, so the chunks grow: chunk 16000 and skip 6000
        // give 6000, 12000, then 16000.
        temporaryChunkSize_ = std::min(chunkSize_, length + skipSize_);
    }
    return c;
}

void AudioStream::deliver() {
    std::shared_ptr<const ChunkHandler> handler;
    {
        std::shared_lock lock(mutex_);
        // The shared copy keeps the handler alive during its call, even if unbind runs meanwhile.
        handler = callback_;
    }
    while (handler) {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return;
        (*handler)(chunk->chunk, chunk->chunkStartTime);
        std::shared_lock lock(mutex_);
        // Fetched again after each chunk, so a handler replaced or removed during the call takes
        // effect before another chunk is consumed.
        handler = callback_;
    }
}

void AudioStream::bind(ChunkHandler handler) {
    // An empty function becomes a null pointer, which deliver reads as no handler. Binding
    // delivers nothing by itself: chunks already waiting go out with the next non-empty write.
    auto h = handler ? std::make_shared<const ChunkHandler>(std::move(handler)) : nullptr;
    std::unique_lock lock(mutex_);
    callback_ = std::move(h);
}

void AudioStream::bind(TaskPriority, AsyncChunkHandler handler) {
    if (!handler) {
        unbind();
        return;
    }
    // One pool job per chunk: the pool's threads bound the concurrency.
    auto shared = std::make_shared<const AsyncChunkHandler>(std::move(handler));
    bind([shared](const std::vector<float>& chunk, double start) {
        // Each job owns a copy of the chunk and a share of the handler, so both outlive this call
        // and a later unbind. Exceptions are logged inside the job and do not reach the pool.
        platform::system::TaskPool::shared().submit([shared, chunk, start]() mutable {
            try {
                (*shared)(std::move(chunk), start);
            } catch (const std::exception& e) {
                AppLogger("AudioStream").error(std::string("Asynchronous chunk handler failed: ") + e.what());
            } catch (...) {
                AppLogger("AudioStream").error("Asynchronous chunk handler failed");
            }
        });
    });
}

// Does not wait for a call in progress; that one finishes with the copy held by deliver.
void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_.reset();
}

}  // namespace zuruduve
