// Loading a multilingual variant folder into the manager. The whole model
// set, its configuration, tokenizer and batch width are built aside and
// installed together, so a failed load keeps the previous set and a reload
// never mixes models of two folders.
#include <system_error>

#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;
using Loading = NemotronMultilingualModelLoading;

// Brings one variant folder into the manager while operationLock_ keeps other stream operations
// out. The metadata is read first, then the required encoder, then whichever decode models the
// folder holds, and last the tokenizer; these stay in locals until install puts them into state_
// under stateMutex_. The steps after install work on the new set: bias, decode state, stream
// buffers, then warm-up. Methods whose names end in Locked expect the caller to hold
// operationLock_ already.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    Hold hold(operationLock_);
    loadModelsLocked(folder);
}

void StreamingNemotronMultilingualAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
    {
        // The mutex is held for this one assignment only, so the long compile and load steps below
        // do not block readers of the state.
        std::lock_guard lock(stateMutex_);
        state_.modelDirectory = folder;
    }
    std::error_code ec;
    const fs::path metadata = folder / "metadata.json";
    // With the error_code overload a failing file system query also counts as absent, so it ends
    // in this message and not in a filesystem_error.
    if (!fs::exists(metadata, ec))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    const NemotronMultilingualStreamingConfig config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    // Runs before any model is touched, so a configuration it rejects costs no compile. Token ids
    // are narrowed to int32 later, as lastToken is in the forced-prefix seeding.
    Loading::requireThirtyTwoBitIds(config);
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    const ml::MLModelConfiguration base = state_.mlConfiguration;
    // locateModelBundle may hand back a private temporary folder when the variant folder is not
    // writable. That folder is dropped after the load, whether the load succeeded or threw.
    const auto load = [&](const std::string& name, const ml::MLModelConfiguration& configuration) {
        const fs::path located = locateModelBundle(folder, name + ".mlmodelc", name + ".mlpackage");
        ml::MLModel model = [&] {
            try {
                return ml::MLModel::load(located, configuration);
            } catch (...) {
                Loading::removePrivateFolder(located);
                throw;
            }
        }();
        Loading::removePrivateFolder(located);
        return model;
    };
    // Rows 6 and 7 take the base configuration: no variable.
    const auto optional = [&](const std::string& name, const char* variable,
                              const char* line) -> std::optional<ml::MLModel> {
        // Both names are tested first because locateModelBundle throws when neither exists.
        // Absence is therefore an empty result, while a model that is present but fails to load
        // still fails the whole load.
        if (!fs::exists(folder / (name + ".mlmodelc"), ec) && !fs::exists(folder / (name + ".mlpackage"), ec))
            return std::nullopt;
        ml::MLModel model = load(name, variable ? computeUnitOverride(variable, base, logger_) : base);
        if (line) logger_.info(line);
        return model;
    };

    Loading::Models models;
    models.encoder = load("encoder", computeUnitOverride("ZURUDUVE_ENCODER_CU", base, logger_));
    std::optional<ml::MLState> encoderState;
    // The state belongs to this one stream and is made only for a stateful encoder; otherwise
    // encoderState stays empty.
    if (Loading::encoderIsStateful(*models.encoder)) {
        encoderState = models.encoder->makeState();
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    // Either may be absent, since a fused model is enough to decode; requireReady checks for a
    // usable path before audio is processed.
    models.decoder = optional("decoder", "ZURUDUVE_DECODER_CU", nullptr);
    models.joint = optional("joint", "ZURUDUVE_JOINT_CU", nullptr);
    models.decoderJointArgmax = optional("decoder_joint_argmax", "ZURUDUVE_DECODERJOINT_CU",
                                         "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    // The fused models are tried in order of preference and at most one is loaded: a folder
    // holding all three yields decoder_joint_argmax only.
    if (!models.decoderJointArgmax)
        models.decoderJointNoEncProj = optional("decoder_joint_noencproj", nullptr,
                                                "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    if (!models.decoderJointArgmax && !models.decoderJointNoEncProj)
        models.decoderJoint = optional("decoder_joint", nullptr, "Loaded decoder_joint \u2014 using merged inner-loop path");
    models.jointNoEncProjBatched =
        optional("joint_noencproj_batched", "ZURUDUVE_JOINT_BATCHED_CU",
                 "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");

    // Starts from the width already in the state, which stays when there is no batched joint or
    // its input shape gives no width. A width of 4 gives K = 4.
    std::int64_t batchedK = state_.jointNoEncProjBatchedK;
    if (models.jointNoEncProjBatched)
        if (const auto width = Loading::batchedJointWidth(*models.jointNoEncProjBatched)) {
            batchedK = *width;
            logger_.info("Smart-spec K = " + std::to_string(batchedK) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }

    const std::optional<std::string> smartSpec =
        platform::system::environmentValue("ZURUDUVE_ENABLE_SMART_SPECULATIVE");
    const std::string lowered = smartSpec ? platform::system::unicode::toLower(*smartSpec) : std::string();
    // This chain only chooses what to log; models and batchedK are the same in each branch.
    // "FALSE" is lowered first and so counts as disabled.
    if (smartSpec && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger_.info("Smart-spec: explicitly disabled via ZURUDUVE_ENABLE_SMART_SPECULATIVE=" + *smartSpec);
    } else if (!models.jointNoEncProjBatched) {
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // A variable set to something like "1" asks for the feature, so missing assets deserve a
        // warning; with the variable unset they are ordinary.
        if (smartSpec)
            logger_.warning(line);
        else
            logger_.info(line);
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(batchedK) + ")");
    }

    // Built before install, so a tokenizer.json that cannot be loaded leaves the installed models
    // and tokenizer in place.
    auto tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);

    {
        std::lock_guard lock(stateMutex_);
        Loading::install(state_, config, models, std::move(encoderState), batchedK, std::move(tokenizer));
    }
    engine_->rebuildVocabularyBias(engineContext(), state_);
    // Takes stateMutex_ itself, so it must come after the block above has released it.
    resetStatesLocked();
    Loading::prepareStreamBuffers(state_);
    warmupModelsLocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) +
                 "ms chunks).");
}

}  // namespace zuruduve
