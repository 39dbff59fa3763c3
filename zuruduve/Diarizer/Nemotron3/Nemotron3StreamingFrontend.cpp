#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

#include <algorithm>

#include "platform/accel/VectorOps.hpp"

namespace zuruduve {
namespace {

constexpr std::int64_t kFft = 512, kWindow = 400, kHop = 160, kHalf = kFft / 2;
constexpr auto kBands = static_cast<std::size_t>(Nemotron3Config::melFeatures);

}  // namespace

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config_(config), mel_(makeMel(0.0f)) {
    config_.validate();
}

std::unique_ptr<AudioMelSpectrogram> Nemotron3StreamingFrontend::makeMel(float preemphasis) {
    return std::make_unique<AudioMelSpectrogram>(16000, static_cast<int>(kBands), static_cast<int>(kFft),
                                                 static_cast<int>(kHop), static_cast<int>(kWindow), preemphasis, 1,
                                                 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false);
}

std::size_t Nemotron3StreamingFrontend::cachedFrames() const noexcept { return melCache_.size() / kBands - melHead_; }

void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    melHead_ = 0;
    audioStart_ = samplesReceived_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
}

void Nemotron3StreamingFrontend::makeRoom(std::size_t values) {
    // Frames cut away are dropped only when the storage would have to grow:
    // moving the rest forward for every window is quadratic on long buffers.
    if (melCache_.capacity() < melCache_.size() + values && melHead_ > 0) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + static_cast<std::ptrdiff_t>(melHead_ * kBands));
        melHead_ = 0;
    }
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const std::int64_t n = samplesReceived_;
    std::int64_t e = 0;
    if (final)
        e = n >= 1 ? (n + kFft - kWindow) / kHop + 1 : 0;
    else
        e = n >= kHalf ? (n - kHalf) / kHop + 1 : 0;
    // Much audio at once goes through in blocks of frames, so the scratch
    // spans stay small; every frame reads only its own samples either way.
    constexpr std::int64_t kBlockFrames = 1024;
    if (e - melFramesComputed_ > kBlockFrames) {
        // Room for every frame at once, rather than growing block by block.
        const auto incoming = static_cast<std::size_t>(e - melFramesComputed_) * kBands;
        makeRoom(incoming);
        melCache_.reserve(melCache_.size() + incoming);
    }
    for (std::int64_t f = melFramesComputed_; f < e; f += kBlockFrames) computeFrames(f, std::min(e, f + kBlockFrames));

    // Keep one sample before the next frame's span, for its pre-emphasis.
    const std::int64_t keep = std::max<std::int64_t>(kHop * melFramesComputed_ - kHalf - 1, 0);
    const std::int64_t c = std::min(n, keep);
    if (audioStart_ < c) {
        audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(c - audioStart_));
        audioStart_ = c;
    }
}

void Nemotron3StreamingFrontend::computeFrames(std::int64_t f, std::int64_t e) {
    const std::int64_t n = samplesReceived_;
    const std::int64_t count = e - f;
    const std::int64_t first = kHop * f - kHalf, last = kHop * (e - 1) + kHalf;
    span_.assign(static_cast<std::size_t>(last - first), 0.0f);

    // Pre-emphasis y[i] = x[i] - 0.97 x[i-1], written as the mel front end
    // computes it, so both paths give the same bits; sample 0 is kept as is.
    std::int64_t lo = std::max<std::int64_t>(first, 0);
    const std::int64_t hi = std::min(n, last);
    auto x = [this](std::int64_t j) { return audio_.data() + (j - audioStart_); };  // absolute sample j
    if (lo < hi && lo == 0) {
        span_[static_cast<std::size_t>(-first)] = *x(0) - preemph * 0.0f;
        lo = 1;
    }
    if (lo < hi)
        platform::accel::multiplyScalarAdd(x(lo - 1), -preemph, x(lo), span_.data() + (lo - first),
                                           static_cast<std::size_t>(hi - lo));

    const auto result = mel_->computeFlatTransposed(span_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                    static_cast<int>(count));
    const std::size_t values = static_cast<std::size_t>(count) * kBands;
    makeRoom(values);
    melCache_.insert(melCache_.end(), result.mel.begin(), result.mel.begin() + static_cast<std::ptrdiff_t>(values));
    melFramesComputed_ = e;
}

std::optional<Nemotron3StreamingFrontend::Window> Nemotron3StreamingFrontend::nextChunk(bool final) {
    computeMel(final);
    const std::int64_t sub = config_.subsamplingFactor;
    std::int64_t coreEnd = nextCoreMel_ + config_.chunkLen * sub;
    const std::int64_t rcMel = config_.chunkRightContext * sub;
    const std::int64_t lcMel = config_.chunkLeftContext * sub;
    if (final) {
        if (nextCoreMel_ >= melFramesComputed_) return std::nullopt;
    } else if (melFramesComputed_ < coreEnd + rcMel) {
        return std::nullopt;
    }
    coreEnd = std::min(melFramesComputed_, coreEnd);
    Window w;
    w.rightOffset = std::min(melFramesComputed_ - coreEnd, rcMel);
    w.leftOffset = std::min(nextCoreMel_, lcMel);
    const std::int64_t start = nextCoreMel_ - w.leftOffset;
    w.length = coreEnd + w.rightOffset - start;
    // Frame melCacheStart_ is at melHead_ of the cache.
    w.features = nemotron3Window(melCache_, start - melCacheStart_ + static_cast<std::int64_t>(melHead_), w.length,
                                 config_.chunkMelFrames());
    nextCoreMel_ = coreEnd;

    const std::int64_t keepFrom = coreEnd - lcMel;
    if (keepFrom > melCacheStart_) {
        melHead_ += static_cast<std::size_t>(keepFrom - melCacheStart_);
        melCacheStart_ = keepFrom;
    }
    return w;
}

}  // namespace zuruduve
