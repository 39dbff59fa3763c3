// The shared read-only model set many multilingual streams attach to: the
// preload loads models, configuration and tokenizer once; an attach builds
// only what one stream writes into.
#include <system_error>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;
using Loading = NemotronMultilingualModelLoading;

// Splits loading into work done once and work done per stream. preloadShared reads the metadata,
// loads the encoder through loadShared and the rest if present, checks that they form a usable
// decode path, and returns them as one set with the configuration and tokenizer. loadFromShared
// copies that set into a manager, adds an encoder state of its own where needed, and then resets
// and prepares the stream. A required model comes from its compiled folder if there is one, else
// from its package, and having neither is an error.
ml::MLModel StreamingNemotronMultilingualAsrManager::loadShared(const fs::path& directory,
                                                               const std::string& compiledName,
                                                               const std::string& packageName,
                                                               const ml::MLModelConfiguration& configuration) {
    std::error_code ec;
    if (fs::exists(directory / compiledName, ec)) return ml::MLModel::load(directory / compiledName, configuration);
    if (fs::exists(directory / packageName, ec))
        return Loading::loadCompiledPrivately(directory / packageName, configuration);
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                     directory.string());
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, const std::optional<ml::MLModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // Without a configuration from the caller the models run on CPU and Neural Engine. The same
    // value is stored in the set and becomes the manager's configuration on attach.
    const ml::MLModelConfiguration shared =
        configuration ? *configuration
                      : MLModelConfigurationUtils::defaultConfiguration(ml::MLComputeUnits::cpuAndNeuralEngine);
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    std::error_code ec;
    const fs::path metadata = folder / "metadata.json";
    if (!fs::exists(metadata, ec)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    const NemotronMultilingualStreamingConfig config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    Loading::requireThirtyTwoBitIds(config);
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts");

    ml::MLModel encoder = loadShared(folder, "encoder.mlmodelc", "encoder.mlpackage", shared);
    // Only the fact is recorded here. The state itself is written while a stream runs, so
    // loadFromShared makes one for each manager.
    const bool stateful = Loading::encoderIsStateful(encoder);
    if (stateful) logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");

    const auto optional = [&](const std::string& name,
                              const ml::MLModelConfiguration& rowConfiguration) -> std::optional<ml::MLModel> {
        const std::string compiled = name + ".mlmodelc";
        const std::string package = name + ".mlpackage";
        // The compiled folder wins when both forms are present. A missing model gives an empty
        // result, but one that is present and fails to load aborts the preload.
        if (fs::exists(folder / compiled, ec)) {
            ml::MLModel model = ml::MLModel::load(folder / compiled, rowConfiguration);
            logger.info("Loaded shared " + compiled);
            return model;
        }
        if (fs::exists(folder / package, ec)) {
            ml::MLModel model = Loading::loadCompiledPrivately(folder / package, rowConfiguration);
            logger.info("Compiled + loaded shared " + package);
            return model;
        }
        return std::nullopt;
    };
    Loading::Models m;
    m.decoder = optional("decoder", shared);
    m.joint = optional("joint", shared);
    m.decoderJointArgmax = optional("decoder_joint_argmax", shared);
    // The same preference order as in loadModelsLocked, so the set carries at most one fused
    // model.
    if (!m.decoderJointArgmax) m.decoderJointNoEncProj = optional("decoder_joint_noencproj", shared);
    if (!m.decoderJointArgmax && !m.decoderJointNoEncProj) m.decoderJoint = optional("decoder_joint", shared);
    // The batched joint is the one model here that heeds a compute-unit variable; the others take
    // the shared configuration.
    const ml::MLModelConfiguration batchedConfiguration =
        computeUnitOverride("ZURUDUVE_JOINT_BATCHED_CU", shared, logger);
    m.jointNoEncProjBatched = optional("joint_noencproj_batched", batchedConfiguration);

    // One fused model is enough, but the bare path needs both halves: a folder with decoder and no
    // joint has no decode path unless a fused model is there too.
    const bool fused = m.decoderJointArgmax || m.decoderJointNoEncProj || m.decoderJoint;
    const bool bare = m.decoder && m.joint;
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    // The batched joint needs the bare pair even beside a fused model, so decoder_joint_argmax
    // plus joint_noencproj_batched alone is refused.
    if (m.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    // Having passed the checks above, a set without either bare model is sure to hold a fused one.
    if (!m.jointNoEncProjBatched && !m.decoder && !m.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    // Const and reference-counted, so the managers attached to this set can hold the same
    // tokenizer and it lives as long as the last of them.
    auto tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    // The values are matched to fields by position and several have the same type, so a swapped
    // pair would still compile. Keep this order in step with the struct.
    return SharedNemotronMultilingualModels{std::move(encoder),
                                            std::move(m.decoder),
                                            std::move(m.joint),
                                            std::move(m.decoderJoint),
                                            std::move(m.decoderJointArgmax),
                                            std::move(m.decoderJointNoEncProj),
                                            std::move(m.jointNoEncProjBatched),
                                            stateful,
                                            config,
                                            std::move(tokenizer),
                                            shared};
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& set) {
    Hold hold(operationLock_);
    // Copied and not moved, because the set is const and has further streams to serve. These
    // fields are also matched by position.
    Loading::Models models{set.encoder,      set.decoder,           set.joint,
                           set.decoderJoint, set.decoderJointArgmax, set.decoderJointNoEncProj,
                           set.jointNoEncProjBatched};
    std::optional<ml::MLState> encoderState;
    // A stateful encoder alone is not enough: modelStateOffered must agree too, otherwise the
    // stream is installed without a state.
    if (set.encoderIsStateful && NemotronMultilingualChunkEngine::modelStateOffered())
        encoderState = set.encoder.makeState();
    // As in a folder load, the current width stays unless the batched joint reports one.
    std::int64_t batchedK = state_.jointNoEncProjBatchedK;
    if (set.jointNoEncProjBatched)
        if (const auto width = Loading::batchedJointWidth(*set.jointNoEncProjBatched)) batchedK = *width;
    {
        std::lock_guard lock(stateMutex_);
        // Replaced together with the models, so that a later loadModels on this manager takes the
        // set's configuration as its base.
        state_.mlConfiguration = set.mlConfiguration;
        Loading::install(state_, set.config, models, std::move(encoderState), batchedK, set.tokenizer);
    }
    // The bias was built for whatever tokenizer the manager held before.
    engine_->rebuildVocabularyBias(engineContext(), state_);
    // Follows the block above because it locks stateMutex_ itself. Unlike a folder load, an attach
    // runs no warm-up.
    resetStatesLocked();
    Loading::prepareStreamBuffers(state_);
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(set.config.chunkMs) + "ms chunks).");
}

}  // namespace zuruduve
