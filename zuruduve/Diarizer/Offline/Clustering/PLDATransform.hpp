#pragma once
// Projection of 256-value speaker embeddings into the 128-value PLDA space
// ("rho") through the PldaRho model, and the psi vector VBx reads.
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class PLDATransform {
public:
    static constexpr int embeddingDimension = 256;
    static constexpr int rhoDimension = 128;
    static constexpr int maxBatchSize = 32;

    PLDATransform(ml::MLModel pldaRhoModel, std::vector<double> psi);

    // One rho row per embedding, in order; batches of at most maxBatchSize
    // go to the model unpadded. invalidConfiguration for an embedding of
    // another length, before any prediction.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(std::span<const float> embedding) const;

    // Cosine of two rho vectors; 0 for other lengths or a zero vector.
    static double score(std::span<const double> a, std::span<const double> b);

    const std::vector<double>& phiParameters() const noexcept { return psi_; }
    const std::vector<double>& psi() const noexcept { return psi_; }
    const ml::MLModel& pldaRhoModel() const noexcept { return pldaRhoModel_; }

private:
    void performWarmup() const;
    void transformBatch(const std::vector<std::vector<float>>& embeddings, std::size_t begin, std::size_t end,
                        std::vector<std::vector<double>>& out) const;

    ml::MLModel pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace zuruduve
