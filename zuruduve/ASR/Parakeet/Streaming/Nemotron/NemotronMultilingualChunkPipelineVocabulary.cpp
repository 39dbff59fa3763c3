// Custom-vocabulary biasing of the multilingual chunk engine: building the
// bias from the terms and the tokenizer, fetching a logits-producing step
// decoder when only the fused-argmax one is loaded, and the token choice
// every logits-producing decode step makes.
#include <unistd.h>

#include <map>
#include <system_error>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Pipeline = NemotronMultilingualChunkPipeline;
using State = NemotronMultilingualStreamState;
using Bias = NemotronVocabularyBias;
using platform::system::formatFloat;

// ---- Token choice ------------------------------------------------------------------------

bool Pipeline::vocabularyBiasPrefersLogits(const State& state) {
    // Asks for a model that returns logits: the fused decoder_joint (B1) alone, or the bare
    // decoder and joint together. Without a bias it is false whatever is loaded.
    return state.vocabularyBias && (state.decoderJoint || (state.decoder && state.joint));
}

// Both scores are printed as they are given. selectToken passes the raw logit of the winner,
// without its boost, so the second figure is never above the first: a flip from 5.0 to a token at
// 3.0 boosted by 2.5 prints 5 and 3, not 5.5.
std::string Pipeline::biasFlipLine(const State& state, std::int64_t argmax, float argmaxLogit, std::int64_t winner,
                                   float winnerLogit) {
    // An id without a piece, or a stream without a tokenizer, prints as "?" instead of failing the
    // decode over a log line.
    const auto piece = [&](std::int64_t id) {
        const auto raw = state.tokenizer ? state.tokenizer->rawToken(id) : std::nullopt;
        return raw.value_or("?");
    };
    const std::string from = argmax == state.config.blankIdx ? std::string("<blank>") : piece(argmax);
    return "bias-flip: '" + from + "'(" + formatFloat(argmaxLogit) + ") -> '" + piece(winner) + "'(" +
           formatFloat(winnerLogit) + ")\n";
}

// Takes the plain argmax first, then lets each bias candidate challenge it with its boosted score.
// Candidates are few beside the vocabulary, so the row is scanned in full just once. The
// speculative window calls this overload row by row, which keeps its choices in line with the
// per-step decode.
std::int64_t Pipeline::selectToken(const State& state, const ScoreRow& row) {
    const std::int64_t argmax = argmaxScores(row);
    if (!state.vocabularyBias) return argmax;
    const auto& candidates = state.vocabularyBias->candidates();
    if (candidates.empty()) return argmax;
    const float plain = row[argmax];
    float best = plain;
    std::int64_t winner = argmax;
    for (const auto& candidate : candidates) {
        // Candidate ids come from the tokenizer's vocabulary, while the row length comes from the
        // model's output. An id outside the row would read beyond the scores.
        if (candidate.tokenId < 0 || candidate.tokenId >= row.count) continue;
        // The comparison is strict, so a tie keeps the earlier choice. With an argmax at 5.0, a
        // candidate at 3.0 with boost 2.5 reaches 5.5 and wins; a later one at 3.5 with boost 2.0
        // also reaches 5.5 and changes nothing. Two entries for one token compete, their boosts
        // are not added up.
        if (const float boosted = row[candidate.tokenId] + candidate.boost; boosted > best) {
            best = boosted;
            winner = candidate.tokenId;
        }
    }
    if (winner != argmax && Bias::nemotronBiasLogEnabled()) {
        // Straight to the descriptor, one write per line, so lines of
        // concurrent streams never interleave.
        const std::string line = biasFlipLine(state, argmax, plain, winner, row[winner]);
        // A failed write is dropped: losing a log line must not affect the token returned.
        if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        }
    }
    return winner;
}

std::int64_t Pipeline::selectToken(const State& state, const ml::MLMultiArray& logits, const char* failure) {
    return selectToken(state, scoreRow(logits, failure));
}

// ---- Building the bias ---------------------------------------------------------------------

void Pipeline::loadLogitsStepDecoderForVocabulary(Context& context, State& state) noexcept {
    // An already loaded decoder_joint is kept, and without a model directory there is nowhere to
    // look. The method reports its result only through state.decoderJoint, which the caller has to
    // test again.
    if (state.decoderJoint || !state.modelDirectory) return;
    const fs::path folder = *state.modelDirectory;
    const std::string compiled = "decoder_joint.mlmodelc", package = "decoder_joint.mlpackage";
    std::error_code ec;
    // These overloads report an error through ec and do not throw it, which matters here because
    // the check stands outside the try block of a noexcept method.
    if (!fs::exists(folder / compiled, ec) && !fs::exists(folder / package, ec)) return;
    try {
        const fs::path located = context.locateModelBundle(folder, compiled, package);
        std::optional<ml::MLModel> model;
        try {
            model = ml::MLModel::load(located, state.mlConfiguration);
        } catch (...) {
            // Called on failure and on success alike. It deletes only a folder that carries the
            // private prefix under the temporary folder, so a bundle located in the model folder
            // itself stays.
            NemotronMultilingualModelLoading::removePrivateFolder(located);
            throw;
        }
        NemotronMultilingualModelLoading::removePrivateFolder(located);
        {
            // The load above runs without the mutex, and only the assignment holds it, so other
            // users of the state do not wait for a model load.
            std::lock_guard lock(context.stateMutex());
            state.decoderJoint = std::move(model);
        }
        context.logger().info(
            "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so "
            "biased decoding uses B1");
    } catch (const std::exception& e) {
        context.logger().warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " +
                                 e.what());
    } catch (...) {
        context.logger().warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() +
                                 ": unknown error");
    }
}

// Derives the bias from the stored terms and the tokenizer. Failures end in a log entry and a
// cleared bias, never in an exception, so decoding goes on unbiased. It takes the state mutex
// itself, in short sections; callers must not hold it.
void Pipeline::rebuildVocabularyBias(Context& context, State& state) noexcept {
    const auto clear = [&] {
        std::lock_guard lock(context.stateMutex());
        state.vocabularyBias.reset();
    };
    try {
        if (state.vocabularyTerms.empty() || !state.tokenizer) return clear();
        // True when the fused-argmax decoder is the only way to decode: it returns a token id and
        // no scores, so there is nothing to add a boost to.
        if (!state.decoderJointNoEncProj && state.decoderJointArgmax && !state.decoderJoint &&
            (!state.decoder || !state.joint)) {
            loadLogitsStepDecoderForVocabulary(context, state);
            if (!state.decoderJoint) {
                clear();
                context.logger().error(
                    "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                    "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                    "decoder_joint_noencproj or decoder_joint asset to enable it.");
                return;
            }
        }
        // The count serves the warning alone; the terms go to Bias::make unchanged. A weight equal
        // to the ceiling is not counted.
        std::size_t heavy = 0;
        for (const auto& term : state.vocabularyTerms)
            if (term.weight() && *term.weight() > Bias::weightCeiling) ++heavy;
        if (heavy > 0)
            context.logger().warning("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                                     formatFloat(Bias::weightCeiling) + " use the " +
                                     formatFloat(Bias::defaultTermBoost) + " " +
                                     "default instead (a weight that large is a CTC rescoring value, not a per-token " +
                                     "logit bonus)");
        // Ids for which the tokenizer has no piece are left out, so the map may have gaps.
        std::map<std::int64_t, std::string> pieces;
        for (std::int64_t id = 0; id < state.config.vocabSize; ++id)
            if (auto piece = state.tokenizer->rawToken(id)) pieces.emplace(id, std::move(*piece));
        std::shared_ptr<Bias> bias = Bias::make(state.vocabularyTerms, pieces, Bias::defaultTermBoost);
        // Has to be read before the move below, which leaves the local pointer null.
        const bool built = bias != nullptr;
        {
            std::lock_guard lock(context.stateMutex());
            // A null result is stored too, so a bias built from earlier terms does not outlive
            // them.
            state.vocabularyBias = std::move(bias);
        }
        if (!built)
            context.logger().warning("Custom vocabulary: no usable terms after length/weight guards");
        else if (!state.decoderJointNoEncProj && state.decoderJointArgmax)
            context.logger().info(
                "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
                "(decoder_joint_argmax) asset so emissions can be biased");
    } catch (const std::exception& e) {
        // Cleared before logging, so that the bias of the previous terms is gone even though the
        // new one could not be built.
        clear();
        context.logger().warning(std::string("Custom vocabulary: could not build the bias: ") + e.what());
    } catch (...) {
        clear();
        context.logger().warning("Custom vocabulary: could not build the bias: unknown error");
    }
}

// Replaces the whole term list; an empty list turns biasing off. The terms stay stored even if no
// bias can be built from them, so a later rebuild can use them.
void Pipeline::setCustomVocabulary(Context& context, State& state, std::vector<CustomVocabularyTerm> terms) {
    {
        std::lock_guard lock(context.stateMutex());
        state.vocabularyTerms = std::move(terms);
    }
    // Runs after the lock's scope has ended, because the rebuild locks the same mutex.
    rebuildVocabularyBias(context, state);
}

}  // namespace zuruduve
