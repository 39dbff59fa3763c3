/*
 * Maps speaker embeddings to rho vectors by running the PldaRho model in batches, and compares
 * such vectors by cosine. The batch transform checks the input, warms the model up and then fills
 * its result through transformBatch; the single-embedding overload wraps its input as a batch of
 * one. Input arrays come from a shared memory optimizer, and cancellation is checked between
 * predictions.
 */
#include "zuruduve/Diarizer/Offline/Clustering/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Utils/ModelOutputReader.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace {
// Feature names the model is addressed by; they must match its input and output names.
constexpr const char* kInput = "embedding";
constexpr const char* kOutput = "rho";
}  // namespace

PLDATransform::PLDATransform(ml::MLModel pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    if (embeddings.empty()) return {};
    for (const auto& e : embeddings)
        if (e.size() != static_cast<std::size_t>(embeddingDimension))
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(e.size()));
    // Runs on each call, not just the first, and stays ahead of the cancellation check so that a
    // cancel during warmup stops the real work.
    performWarmup();
    platform::system::checkCancellation();
    std::vector<std::vector<double>> out;
    out.reserve(embeddings.size());
    // 70 embeddings run as batches of 32, 32 and 6. No check follows the last batch, so finished
    // work is not thrown away.
    for (std::size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
        const std::size_t end = std::min(embeddings.size(), start + static_cast<std::size_t>(maxBatchSize));
        transformBatch(embeddings, start, end, out);
        if (end < embeddings.size()) platform::system::checkCancellation();
    }
    return out;
}

// Takes the same path as a batch, warmup included. The length is checked before the copy is made.
std::vector<double> PLDATransform::transform(std::span<const float> embedding) const {
    if (embedding.size() != static_cast<std::size_t>(embeddingDimension))
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    std::vector<std::vector<float>> one(1, std::vector<float>(embedding.begin(), embedding.end()));
    auto rows = transform(one);
    return std::move(rows.front());
}

// Best effort: a failed warmup is logged and the real prediction still goes ahead, but
// cancellation is passed on.
void PLDATransform::performWarmup() const {
    try {
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
            ml::MLMultiArrayDataType::Float32);
        // Cleared so that the prediction does not depend on what the pooled buffer held.
        std::memset(input.dataPointer(), 0, input.byteCount());
        pldaRhoModel_.prediction(ZeroCopyDiarizerFeatureProvider({{kInput, input}}));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
    }
}

void PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings, std::size_t begin,
                                   std::size_t end, std::vector<std::vector<double>>& out) const {
    const auto n = static_cast<std::int64_t>(end - begin);
    const auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, ml::MLMultiArrayDataType::Float32);
    auto* base = static_cast<float*>(input.dataPointer());
    const std::int64_t rowStride = input.strides()[0];
    // Rows are copied one at a time because an aligned array may pad them, making the stride
    // larger than 256.
    for (std::int64_t j = 0; j < n; ++j)
        std::memcpy(base + j * rowStride, embeddings[begin + static_cast<std::size_t>(j)].data(),
                    sizeof(float) * embeddingDimension);
    const auto result = pldaRhoModel_.prediction(ZeroCopyDiarizerFeatureProvider({{kInput, input}}));
    const auto values = readModelOutput(result, kOutput, static_cast<std::size_t>(n) * rhoDimension);
    if (!values) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The values read back are packed, so rows follow each other at 128 values without a stride.
    for (std::int64_t j = 0; j < n; ++j) {
        const float* row = values->data() + j * rhoDimension;
        out.emplace_back(row, row + rhoDimension);
    }
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (a.size() != static_cast<std::size_t>(rhoDimension) || a.size() != b.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // Rooting each factor separately avoids overflow in the product of two large squared norms.
    const double denominator = std::sqrt(na) * std::sqrt(nb);
    return denominator > 0 ? dot / denominator : 0;
}

}  // namespace zuruduve
