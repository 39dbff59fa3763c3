#include "zuruduve/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace {

// Repeats the first `valid` values of data[0, length) until `length` values
// are filled, doubling the copied block each step.
void repeatToLength(float* data, std::int64_t valid, std::int64_t length) {
    if (valid < 1) return;
    for (std::int64_t p = valid; p < length;) {
        const std::int64_t n = std::min(length - p, p);
        std::memcpy(data + p, data, static_cast<std::size_t>(n) * sizeof(float));
        p += n;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(ml::MLModel embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, const ml::MLMultiArray& buffer) const {
    // [3, 160000] has no row padding: the rows follow one another.
    float* data = static_cast<float*>(buffer.dataPointer());
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t copied = std::min<std::int64_t>(n, batchRows * windowSamples);
    if (copied > 0) std::memcpy(data, audio.data(), static_cast<std::size_t>(copied) * sizeof(float));
    if (n >= 1 && n < windowSamples) repeatToLength(data, n, windowSamples);
}

void EmbeddingExtractor::setRowsPerPrediction(std::int64_t rows) noexcept {
    rowsPerPrediction_ = std::clamp<std::int64_t>(rows, 1, batchRows);
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    if (masks.empty()) return {};
    const auto n = static_cast<std::int64_t>(audio.size());
    const auto frames = static_cast<std::int64_t>(masks[0].size());
    ml::MLMultiArray waveform =
        memoryOptimizer_.createAlignedArray({batchRows, windowSamples}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray maskArray = memoryOptimizer_.createAlignedArray({batchRows, frames}, ml::MLMultiArrayDataType::Float32);
    fillWaveformBuffer(audio, waveform);
    std::int64_t rows = rowsPerPrediction_;
    // Rows 1.. of the waveform that hold row 0's audio; the others stay as
    // filled, so a prediction of one mask is fed exactly as the reference form.
    std::int64_t copiedRows = 1;
    auto shareAudio = [&](std::int64_t used) {
        if (used == copiedRows) return;
        float* data = static_cast<float*>(waveform.dataPointer());
        if (used < copiedRows) {
            // Back to the fresh buffer's zeros first: short audio fills only part of a row.
            std::memset(data + windowSamples, 0,
                        static_cast<std::size_t>((batchRows - 1) * windowSamples) * sizeof(float));
            fillWaveformBuffer(audio, waveform);
        }
        for (std::int64_t r = 1; r < used; ++r)
            std::memcpy(data + r * windowSamples, data, static_cast<std::size_t>(windowSamples) * sizeof(float));
        copiedRows = used;
    };

    // Mask frames that cover real audio, rounded half up.
    const std::int64_t clipped = std::min(n, windowSamples * batchRows);
    const std::int64_t valid = std::min(frames, (frames * clipped + windowSamples / 2) / windowSamples);
    // The mask array's rows may be widened; row 0 starts at storage 0.
    float* maskData = static_cast<float*>(maskArray.dataPointer());
    const std::int64_t maskRowStride = maskArray.strides().empty() ? frames : maskArray.strides()[0];
    const std::size_t maskBytes = maskArray.byteCount();
    const ZeroCopyDiarizerFeatureProvider input(
        {{"waveform", ml::MLFeatureValue(waveform)}, {"mask", ml::MLFeatureValue(maskArray)}});

    std::vector<std::vector<float>> embeddings(masks.size());
    // The masks that run, each in its own row of a prediction of up to `rows`.
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const float activity = std::accumulate(masks[i].begin(), masks[i].end(), 0.0f);
        if (minActivityThreshold > activity)
            embeddings[i].assign(static_cast<std::size_t>(embeddingSize), 0.0f);
        else
            active.push_back(i);
    }
    for (std::size_t first = 0; first < active.size();) {
        const std::size_t count = std::min(active.size() - first, static_cast<std::size_t>(rows));
        shareAudio(static_cast<std::int64_t>(count));
        std::memset(maskData, 0, maskBytes);
        for (std::size_t r = 0; r < count; ++r) {
            const auto& mask = masks[active[first + r]];
            float* maskRow = maskData + static_cast<std::int64_t>(r) * maskRowStride;
            const std::int64_t length = std::min<std::int64_t>(frames, static_cast<std::int64_t>(mask.size()));
            const std::int64_t copied = std::min(valid, length);
            if (copied > 0) std::memcpy(maskRow, mask.data(), static_cast<std::size_t>(copied) * sizeof(float));
            if (copied < length) repeatToLength(maskRow, copied, length);
        }
        const ml::MLDictionaryFeatureProvider output = wespeakerModel_.prediction(input);
        const auto embedding = output.featureValue("embedding");
        const auto values = embedding ? embedding->multiArrayValue() : std::nullopt;
        // An output of fewer rows than were used: one mask per prediction from here on.
        if (count > 1 && values && values->count() < static_cast<std::int64_t>(count) * embeddingSize) {
            rows = 1;
            continue;
        }
        for (std::size_t r = 0; r < count; ++r) {
            auto& slot = embeddings[active[first + r]];
            if (values)
                slot = extractEmbeddingOptimized(*values, static_cast<std::int64_t>(r));
            else
                slot.assign(static_cast<std::size_t>(embeddingSize), 0.0f);
        }
        first += count;
    }
    return embeddings;
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const ml::MLMultiArray& output,
                                                                 std::int64_t speakerIndex) {
    std::vector<float> values(static_cast<std::size_t>(embeddingSize), 0.0f);
    const std::int64_t offset = speakerIndex * embeddingSize;
    // Read through the array's type and strides; an output too small for the
    // row gives zeros rather than memory past its end.
    if (output.count() < offset + embeddingSize) return values;
    if (output.dataType() == ml::MLMultiArrayDataType::Float32 && output.isContiguous()) {
        std::memcpy(values.data(), static_cast<const float*>(output.dataPointer()) + offset,
                    static_cast<std::size_t>(embeddingSize) * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < embeddingSize; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(output[offset + i]);
    return values;
}

}  // namespace zuruduve
