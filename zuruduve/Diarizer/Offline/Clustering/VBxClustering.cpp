/*
 * Refines an initial speaker clustering with variational Bayes and enforces speaker-count limits
 * on the outcome. refine flattens the features, builds a warm start from the initial labels, calls
 * runVBx and turns the resulting responsibilities into labels. runVBx alternates between updating
 * speaker models and frame responsibilities until its objective settles. applyConstraints comes
 * afterwards and replaces the labels by k-means ones when the speaker count is out of bounds.
 */
#include "zuruduve/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/accel/Blas.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/KMeansClustering.hpp"

namespace zuruduve {

namespace {

using platform::accel::Transpose;

// Softmax of a row in place (already scaled); uniform when the sum is unusable.
void normalizeRowExp(double* row, std::size_t k) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. A row of 0 and
    // 7 becomes about 0.0009 and 0.9991.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < k; ++j) m = std::max(m, row[j]);
    double s = 0;
    for (std::size_t j = 0; j < k; ++j) {
        row[j] = std::exp(row[j] - m);
        s += row[j];
    }
    if (s > 0 && std::isfinite(s)) {
        for (std::size_t j = 0; j < k; ++j) row[j] /= s;
    } else {
        for (std::size_t j = 0; j < k; ++j) row[j] = 1.0 / static_cast<double>(k);
    }
}

const AppLogger& constraintLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

}  // namespace

// Matrices are flat and row by row: X is T x D and gamma is T x K. K must be at least 1, and phi
// needs at least D values. The result holds the final gamma, the speaker weights and one objective
// value per iteration.
VBxClustering::Result VBxClustering::runVBx(const std::vector<double>& X, std::size_t T, std::size_t D,
                                            const std::vector<double>& phi, std::vector<double> gamma, std::size_t K,
                                            std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                            double initSmoothing) {
    // Sizes are held to the 32-bit integer range before any matrix is handed to BLAS.
    constexpr std::size_t intMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (T > intMax) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (K > intMax) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (D > intMax) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    const double uniform = 1.0 / static_cast<double>(K);
    gamma.resize(T * K, 0.0);

    // Smoothing softens hard labels so that frames can still move to another speaker; a negative
    // value skips it.
    if (initSmoothing >= 0) {
        for (std::size_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * K;
            for (std::size_t j = 0; j < K; ++j) row[j] *= initSmoothing;
            normalizeRowExp(row, K);
        }
    }
    // Needed when smoothing is skipped, since the caller's rows may then have any scale. Rows with
    // a zero or non-finite sum become uniform.
    for (std::size_t t = 0; t < T; ++t) {
        double* row = gamma.data() + t * K;
        double s = 0;
        for (std::size_t j = 0; j < K; ++j) s += row[j];
        if (s > 0 && std::isfinite(s)) {
            for (std::size_t j = 0; j < K; ++j) row[j] /= s;
        } else {
            for (std::size_t j = 0; j < K; ++j) row[j] = uniform;
        }
    }
    std::vector<double> pi(K, uniform);
    // No iterations asked for: the normalized start is returned with equal weights and an empty
    // history.
    if (maxIterations <= 0) return {std::move(gamma), std::move(pi), {}};

    std::vector<double> phiP(D), V(D);
    for (std::size_t d = 0; d < D; ++d) {
        // The floor keeps the square root real and the scale above zero for zero or negative
        // entries.
        phiP[d] = std::isnan(phi[d]) ? phi[d] : std::max(phi[d], 1e-12);
        V[d] = std::sqrt(phiP[d]);
    }
    std::vector<double> rho(T * D);
    std::vector<double> G(T);
    constexpr double log2pi = 1.8378770664093453;
    // Values fixed over the iterations are computed once: the features scaled by the root of phi,
    // and in G the log density of each row under a standard normal.
    for (std::size_t t = 0; t < T; ++t) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) {
            const double x = X[t * D + d];
            rho[t * D + d] = x * V[d];
            sq += x * x;
        }
        G[t] = -0.5 * (static_cast<double>(D) * log2pi + sq);
    }

    const auto iterations = static_cast<std::size_t>(std::max<std::int64_t>(maxIterations, 1));
    std::vector<double> history;
    history.reserve(iterations);
    std::vector<double> N(K), invL(K * D), alpha(K * D), c(K), logp(T * K), lpi(K), ones(T, 1.0);
    const double ratio = Fa / Fb;
    for (std::size_t i = 0;; ++i) {
        // N = gamma^T * 1
        platform::accel::dgemv(Transpose::yes, T, K, 1.0, gamma.data(), K, ones.data(), 0.0, N.data());
        // Posterior variance of each speaker dimension. With ratio 0.5, 10 frames and phi 2 it is
        // 1 / (1 + 10), about 0.09; a speaker without frames keeps the prior variance 1.
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t d = 0; d < D; ++d) {
                const double den = 1.0 + ratio * N[k] * phiP[d];
                invL[k * D + d] = den <= 1e-12 ? 1e12 : 1.0 / den;
            }
        // alpha = gamma^T * rho, then scaled
        platform::accel::dgemm(Transpose::yes, Transpose::no, K, D, T, 1.0, gamma.data(), K, rho.data(), D, 0.0,
                               alpha.data(), D);
        // Turns the weighted feature sums into posterior means, which shrink towards 0 for
        // speakers with few frames.
        for (std::size_t e = 0; e < K * D; ++e) alpha[e] *= ratio * invL[e];
        // Expected squared speaker model, mean and variance together, weighted by phi. Half of it
        // is subtracted from the frame scores below.
        for (std::size_t k = 0; k < K; ++k) {
            double s = 0;
            for (std::size_t d = 0; d < D; ++d) {
                const double a = alpha[k * D + d];
                s += (a * a + invL[k * D + d]) * phiP[d];
            }
            c[k] = s;
        }
        // logp = rho * alpha^T
        platform::accel::dgemm(Transpose::no, Transpose::yes, T, K, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                               logp.data(), K);
        // The floor keeps the logarithm finite for a speaker whose weight has dropped to 0.
        for (std::size_t k = 0; k < K; ++k) lpi[k] = std::log(std::max(pi[k], 1e-8));
        double L = 0;
        // Frame responsibilities by log-sum-exp: the row maximum is taken out before exp, so very
        // negative scores do not all vanish. Adding it back, m + log(s) is the log evidence of the
        // frame and goes into the objective.
        for (std::size_t t = 0; t < T; ++t) {
            double* z = logp.data() + t * K;
            double m = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < K; ++k) {
                z[k] = Fa * (z[k] - 0.5 * c[k] + G[t]) + lpi[k];
                m = std::max(m, z[k]);
            }
            double s = 0;
            for (std::size_t k = 0; k < K; ++k) {
                z[k] = std::exp(z[k] - m);
                s += z[k];
            }
            double* g = gamma.data() + t * K;
            if (s > 0 && std::isfinite(s)) {
                for (std::size_t k = 0; k < K; ++k) g[k] = z[k] / s;
                L += m + std::log(s);
            } else {
                for (std::size_t k = 0; k < K; ++k) g[k] = uniform;
                L += m;
            }
        }
        // Speaker weights come from the responsibilities just updated, so this must follow the
        // frame loop. They take effect in the next iteration.
        platform::accel::dgemv(Transpose::yes, T, K, 1.0, gamma.data(), K, ones.data(), 0.0, pi.data());
        double S = 0;
        for (double p : pi) S += p;
        if (S > 0 && std::isfinite(S)) {
            for (double& p : pi) p /= S;
        } else {
            std::fill(pi.begin(), pi.end(), uniform);
        }
        // The objective is the frame evidence plus a term, scaled by Fb, that penalizes speaker
        // models for moving away from the prior. With alpha 0 and invL 1 the term is -KD + KD = 0,
        // so an unused speaker costs nothing.
        double sumLogInvL = 0, sumInvL = 0, sumAlpha2 = 0;
        for (std::size_t e = 0; e < K * D; ++e) {
            sumLogInvL += std::log(invL[e]);
            sumInvL += invL[e];
            sumAlpha2 += alpha[e] * alpha[e];
        }
        const double elbo =
            L + (Fb / 2.0) * (sumLogInvL - sumInvL - sumAlpha2 + static_cast<double>(K) * static_cast<double>(D));
        history.push_back(elbo);
        // Stops on a small absolute change in the objective. The first pass has nothing to compare
        // with, so convergence is detected after two passes at the earliest.
        if (i > 0 && std::abs(elbo - history[i - 1]) < epsilon) break;
        if (i + 1 == iterations) break;
    }
    return {std::move(gamma), std::move(pi), std::move(history)};
}

// Bounds are cut to the size of `flat`, so a short buffer gives shorter or empty rows instead of
// reads past its end.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& flat, std::size_t frameCount,
                                                             std::size_t speakerCount) {
    std::vector<std::vector<double>> rows(frameCount);
    for (std::size_t t = 0; t < frameCount; ++t) {
        const std::size_t b = std::min(t * speakerCount, flat.size());
        const std::size_t e = std::min(b + speakerCount, flat.size());
        rows[t].assign(flat.begin() + static_cast<std::ptrdiff_t>(b), flat.begin() + static_cast<std::ptrdiff_t>(e));
    }
    return rows;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t T = rhoFeatures.size();
    if (T == 0) return {};
    const std::size_t D = rhoFeatures[0].size();
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    std::vector<double> phi = psi_;
    // With ones, each dimension weighs the same and refinement continues without the trained psi.
    if (phi.size() != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }
    std::map<std::int64_t, std::size_t> histogram;
    for (auto l : initialClusters) ++histogram[l];
    // K is the number of distinct initial labels. Refinement never adds a speaker, though some may
    // end up without frames.
    const std::size_t K = std::max<std::size_t>(histogram.size(), 1);
    std::string hist = "[";
    for (const auto& [label, count] : histogram) {
        if (hist.size() > 1) hist += ", ";
        hist += std::to_string(label) + ": " + std::to_string(count);
    }
    logger_.debug("VBx warm start clusters: " + std::to_string(K) + " histogram: " + hist + "]");

    // Rows shorter than the first are padded with zeros and longer ones are cut to its length.
    std::vector<double> X(T * D, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        std::copy_n(rhoFeatures[t].begin(), std::min(rhoFeatures[t].size(), D), X.begin() + static_cast<std::ptrdiff_t>(t * D));

    std::vector<double> init(T * K, 0.0);
    if (initialClusters.empty()) {
        std::fill(init.begin(), init.end(), 1.0 / static_cast<double>(K));
    } else {
        // One-hot rows from the labels. With labels 0 and 5, K is 2 and label 5 is clamped to
        // column 1; negative labels go to column 0. Frames beyond the label list stay zero, which
        // smoothing turns into uniform rows.
        for (std::size_t j = 0; j < std::min(T, initialClusters.size()); ++j) {
            const auto col = static_cast<std::size_t>(
                std::clamp<std::int64_t>(initialClusters[j], 0, static_cast<std::int64_t>(K) - 1));
            init[j * K + col] = 1.0;
        }
    }
    Result result;
    try {
        // Smoothing 7.0 turns a one-hot row for two speakers into about 0.9991 and 0.0009. `init`
        // is passed by copy, so the handler below can still return the warm start.
        result = runVBx(X, T, D, phi, init, K, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                        config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const std::exception& e) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
        result = {init, std::vector<double>(K, 1.0 / static_cast<double>(K)), {}};
    }
    VBxOutput out;
    out.gamma = reshapeGamma(result.gamma, T, K);
    std::vector<std::int64_t> labels(T, 0);
    // The strict comparison gives ties to the lower speaker index.
    for (std::size_t t = 0; t < T; ++t) {
        const auto& row = out.gamma[t];
        std::size_t best = 0;
        for (std::size_t k = 1; k < row.size(); ++k)
            if (row[k] > row[best]) best = k;
        labels[t] = static_cast<std::int64_t>(best);
    }
    if (result.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [mn, mx] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights – min: " + platform::system::formatDouble(*mn) +
                      ", max: " + platform::system::formatDouble(*mx) + ", count: " + std::to_string(K));
    }
    out.pi = std::move(result.pi);
    // The labels form a single row covering all frames.
    out.hardClusters = {std::move(labels)};
    out.numClusters = static_cast<std::int64_t>(K);
    out.elbos = std::move(result.elbos);
    return out;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const auto& c = *constraints;
    const std::int64_t assigned = output.assignedClusterCount();
    // The assigned count decides when it is out of bounds; otherwise the active count is tested
    // too. With bounds 2 to 4, 3 assigned and 1 active, the observed count is 1 and re-clustering
    // aims for 2.
    const std::int64_t observed =
        (assigned < c.minSpeakers || assigned > c.maxSpeakers) ? assigned : output.activeClusterCount();
    if (observed >= c.minSpeakers && observed <= c.maxSpeakers) return output;
    const std::int64_t k = observed < c.minSpeakers ? c.minSpeakers : c.maxSpeakers;
    constraintLogger().info("Speaker count " + std::to_string(observed) + " outside bounds [" +
                            std::to_string(c.minSpeakers) + ", " + std::to_string(c.maxSpeakers) +
                            "]; re-clustering to " + std::to_string(k));
    // Clusters the training embeddings rather than the rho features, so the new centroids lie in
    // embedding space.
    auto km = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, k, 100, 10, 0);
    VBxOutput out;
    // These still describe the VBx speakers, so their columns do not correspond to the new k-means
    // labels.
    out.gamma = output.gamma;
    out.pi = output.pi;
    out.elbos = output.elbos;
    out.hardClusters = {std::move(km.clusters)};
    out.centroids = std::move(km.centroids);
    out.numClusters = k;
    out.wasAdjusted = true;
    out.originalClusterCount = observed;
    return out;
}

}  // namespace zuruduve
