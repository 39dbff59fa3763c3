#include "zuruduve/VAD/FsmnVadManager.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"

namespace zuruduve {
namespace {

constexpr int kRingSize = 20;
constexpr int kSpeechOnSum = 15;       // silence -> speech at a ring sum of at least this
constexpr int kSpeechStaySum = 16;     // speech stays speech only at a ring sum of at least this
constexpr int kLookBackFrames = 35;
constexpr int kHangoverFrames = 80;    // silent frames that end a segment...
constexpr int kHangoverTrimFrames = 70;  // ...which then ends this many frames before
constexpr int kMaxSegmentFrames = 6000;  // 60 s
constexpr int kOverlapFrames = 2;        // frames each later window repeats
constexpr float kSpeechProbability = 0.2f;

// An input array from the shared pool, handed back when the window is done.
// Only the recurring shapes (full windows, the four buckets) are pooled.
class PooledArray {
public:
    PooledArray(const std::vector<std::int64_t>& shape, bool pooled = true)
        : array_(pooled ? sharedMLArrayCache().getArray(shape, ml::MLMultiArrayDataType::Float32)
                        : ml::MLMultiArray(shape, ml::MLMultiArrayDataType::Float32)),
          pooled_(pooled) {}
    ~PooledArray() {
        if (pooled_) sharedMLArrayCache().returnArray(array_);
    }
    PooledArray(const PooledArray&) = delete;
    PooledArray& operator=(const PooledArray&) = delete;
    const ml::MLMultiArray& get() const { return array_; }
    float* data() const { return static_cast<float*>(array_.dataPointer()); }

private:
    ml::MLMultiArray array_;
    bool pooled_;
};

ASRError malformed(const std::string& what) { return ASRError::processingFailed("FSMN-VAD " + what); }

}  // namespace

FsmnVadManager FsmnVadManager::load(DownloadProgressHandler progressHandler) {
    return FsmnVadManager(FsmnVadModels::load(FsmnVadModels::download(false, std::move(progressHandler))));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) const {
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFile(audioURL);
    return detect(samples);
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) const {
    const auto probabilities = silenceProbabilities(audio);
    return decide(probabilities);
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    const std::size_t length = audio.size();
    std::vector<float> frames;
    frames.reserve(length / frameSamples + 1);
    std::size_t begin = 0;
    bool first = true;
    while (begin < length) {
        const std::size_t end = std::min(begin + static_cast<std::size_t>(windowSamples), length);
        const auto window = scoreWindow(audio.subspan(begin, end - begin));
        const std::size_t skip = first ? 0 : kOverlapFrames;
        first = false;
        if (window.probabilities.size() <= skip) break;
        frames.insert(frames.end(), window.probabilities.begin() + static_cast<std::ptrdiff_t>(skip),
                      window.probabilities.end());
        if (end >= length && !window.truncated) break;
        // Two frames before the next frame needed; never before the signal's
        // start (a first window of one or two frames), and always forward.
        const auto next = static_cast<std::int64_t>(frames.size()) * frameSamples - kOverlapFrames * frameSamples;
        const std::size_t nextBegin = static_cast<std::size_t>(std::max<std::int64_t>(next, 0));
        if (nextBegin <= begin) break;
        begin = nextBegin;
    }
    return frames;
}

FsmnVadManager::WindowScores FsmnVadManager::scoreWindow(std::span<const float> window) const {
    WindowScores result;
    const auto n = static_cast<std::int64_t>(window.size());
    // Inputs stay out of the pool until the outputs have been read: a model
    // may hand back an output that shares an input's storage.
    PooledArray waveform({1, n}, n == windowSamples);
    float* w = waveform.data();
    for (std::size_t i = 0; i < window.size(); ++i) w[i] = window[i] * 32768.0f;
    const auto features =
        models_.preprocessor.prediction(ml::MLDictionaryFeatureProvider({{"waveform", waveform.get()}}))
            .multiArray("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features->shape().size() < 2) throw malformed("preprocessor `features` lack a frame dimension");
    std::int64_t frames = features->shape()[1];
    if (frames <= 0) return result;
    const std::int64_t perFrame = frames > 0 ? features->count() / frames : 0;
    if (perFrame < featureDimension) throw malformed("preprocessor `features` have fewer than 400 values per frame");
    const int largest = scorerBuckets.back();
    if (frames > largest) {
        frames = largest;  // the rest is scored by the next window
        result.truncated = true;
    }
    int bucket = largest;
    for (int b : scorerBuckets)
        if (b >= frames) {
            bucket = b;
            break;
        }

    PooledArray feats({1, bucket, featureDimension});
    {
        float* f = feats.data();
        const std::size_t used = static_cast<std::size_t>(frames) * featureDimension;
        const std::size_t total = static_cast<std::size_t>(bucket) * featureDimension;
        const std::int64_t rowStride = perFrame;  // values per frame in the features' linear order
        if (features->dataType() == ml::MLMultiArrayDataType::Float32 && features->isContiguous() &&
            rowStride == featureDimension) {
            std::memcpy(f, features->dataPointer(), used * sizeof(float));
        } else {
            for (std::int64_t t = 0; t < frames; ++t)
                for (int k = 0; k < featureDimension; ++k)
                    f[t * featureDimension + k] = static_cast<float>((*features)[t * rowStride + k]);
        }
        std::memset(f + used, 0, (total - used) * sizeof(float));  // pooled arrays are not cleared
    }
    const auto scores =
        models_.scorer.prediction(ml::MLDictionaryFeatureProvider({{"feats", feats.get()}})).multiArray("scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const auto& shape = scores->shape();
    // An empty array (no batch, say) holds no scores whatever its other dims say.
    if (shape.size() < 3 || scores->count() == 0 || shape[1] < frames || shape[2] < 1)
        throw malformed("scorer `scores` do not hold a class score per frame");
    const std::int64_t classes = shape[2];
    result.probabilities.resize(static_cast<std::size_t>(frames));
    if (scores->dataType() == ml::MLMultiArrayDataType::Float32 && scores->isContiguous()) {
        const auto* s = static_cast<const float*>(scores->dataPointer());
        for (std::int64_t i = 0; i < frames; ++i) result.probabilities[static_cast<std::size_t>(i)] = s[i * classes];
    } else {
        for (std::int64_t i = 0; i < frames; ++i)
            result.probabilities[static_cast<std::size_t>(i)] = static_cast<float>(scores->value({0, i, 0}));
    }
    return result;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> q) {
    std::vector<FsmnVadSegment> segments;
    const auto n = static_cast<std::int64_t>(q.size());
    if (n == 0) return segments;
    std::array<int, kRingSize> ring{};
    int position = 0, sum = 0;
    bool speech = false, inSegment = false;
    std::int64_t start = 0, silent = 0;
    std::int64_t lastEnd = 0;  // frame where the previous segment ended
    auto close = [&](std::int64_t endFrame) {
        segments.push_back({start * 10, endFrame * 10});
        lastEnd = endFrame;
        inSegment = false;
        speech = false;
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const int flag = q[static_cast<std::size_t>(i)] <= kSpeechProbability ? 1 : 0;
        sum += flag - ring[static_cast<std::size_t>(position)];
        ring[static_cast<std::size_t>(position)] = flag;
        position = (position + 1) % kRingSize;

        speech = speech ? sum >= kSpeechStaySum : sum >= kSpeechOnSum;

        if (!inSegment) {
            if (speech) {
                // The look-back never reaches into the previous segment, so
                // segments cut at the cap do not overlap.
                start = std::max({i - kLookBackFrames, std::int64_t{0}, lastEnd});
                inSegment = true;
                silent = 0;
            }
        } else {
            silent = speech ? 0 : silent + 1;
            if (silent >= kHangoverFrames) {
                close(i - kHangoverTrimFrames);
                continue;
            }
        }
        if (inSegment) {
            if (i - start >= kMaxSegmentFrames) {
                close(i);
            } else if (i == n - 1) {
                close(n);
            }
        }
    }
    return segments;
}

}  // namespace zuruduve
