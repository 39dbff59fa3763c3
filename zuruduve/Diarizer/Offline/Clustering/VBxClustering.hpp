#pragma once
// VBx refinement of the agglomerative partition over PLDA features, and the
// speaker-count check of its result.
#include <cstdint>
#include <optional>
#include <vector>

#include "zuruduve/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/VBxOutput.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class VBxClustering {
public:
    struct Result {
        std::vector<double> gamma;  // T x K, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    // `psi` is the PLDA transform's across-class covariance diagonal.
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
        : config_(std::move(config)), psi_(std::move(psi)), logger_("OfflineVBx") {}

    // Never throws.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // The iteration itself over flat row-major buffers; throws
    // ASRError::processingFailed when a size does not fit the BLAS interface.
    static Result runVBx(const std::vector<double>& features, std::size_t frameCount, std::size_t dimension,
                         const std::vector<double>& phi, std::vector<double> initialGamma, std::size_t speakerCount,
                         std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& flat, std::size_t frameCount,
                                                         std::size_t speakerCount);

    // Re-clusters with k-means when the observed speaker count is outside the bounds.
    static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace zuruduve
