/*
 * Builds small scripted models once, puts a chosen part of them into a stream state, and watches
 * the predictions made with them. Options go to loadedSet, which writes and loads the full set;
 * fillState then copies the parts that a Fill asks for, either directly or through install for a
 * manager. Hooks sit around the model calls: recordingHook logs and runs a call, and droppingHook
 * builds on it to take one output away afterwards. The log is shared and locked, so a test can
 * keep its pointer and query it while hooks hold theirs.
 */
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"

#include <map>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"

namespace multilingualtest {

namespace fs = std::filesystem;

Models::Options scriptedOptions(const std::vector<std::tuple<int, int, int>>& entries, int batchedK) {
    Models::Options o;
    o.batchedK = batchedK;
    for (const auto& [row, fed, token] : entries) o.script.set(row, fed, token);
    return o;
}

// The name alone is the key: a second call with a known name returns the first set and ignores its
// options, so different scripts need different names. The lock is held through writing and
// loading, so concurrent callers cannot build the same set twice.
const LoadedSet& loadedSet(const std::string& name, const Models::Options& options) {
    static std::mutex mutex;
    // Declared before sets because statics are destroyed in reverse order: the loaded models go
    // before the directory object they were loaded from.
    static testsupport::TempDirectory root("nemotron-ml");
    static std::map<std::string, LoadedSet> sets;
    std::lock_guard lock(mutex);
    if (const auto it = sets.find(name); it != sets.end()) return it->second;
    // Turns on all the optional models so the loads below find their files; script and batchedK
    // stay the caller's. Which models a test sees is decided later by Fill.
    Models::Options all = options;
    all.decoder = all.joint = all.decoderJoint = all.decoderJointArgmax = all.decoderJointNoEncProj = all.jointBatched =
        true;
    const fs::path folder = Models::writeSet(root / name, all);
    LoadedSet set;
    const auto load = [&](const char* file) { return ml::MLModel::load(folder / file); };
    set.encoder = load("encoder.mlmodelc");
    set.decoder = load("decoder.mlmodelc");
    set.joint = load("joint.mlmodelc");
    set.decoderJoint = load("decoder_joint.mlmodelc");
    set.decoderJointArgmax = load("decoder_joint_argmax.mlmodelc");
    set.decoderJointNoEncProj = load("decoder_joint_noencproj.mlmodelc");
    set.jointNoEncProjBatched = load("joint_noencproj_batched.mlmodelc");
    set.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(
        folder / "tokenizer.json", Models::config().langTagTokenIds);
    // Map nodes do not move on later insertions, so the returned reference stays valid as more
    // sets are added.
    return sets.emplace(name, std::move(set)).first->second;
}

// Needs a set with a loaded encoder, which no Fill flag can leave out. Fields not assigned here,
// such as the accumulated tokens, keep their old values.
void fillState(State& s, const LoadedSet& set, const Fill& fill) {
    {
        s.config = Models::config();
        s.melExtractor.emplace(Models::melFeatures);
        s.prefetchMelExtractor.emplace(Models::melFeatures);
        s.encoder = set.encoder;
        const auto pick = [](bool on, const std::optional<ml::MLModel>& m) { return on ? m : std::nullopt; };
        s.decoder = pick(fill.decoder, set.decoder);
        s.joint = pick(fill.joint, set.joint);
        s.decoderJoint = pick(fill.decoderJoint, set.decoderJoint);
        s.decoderJointArgmax = pick(fill.decoderJointArgmax, set.decoderJointArgmax);
        s.decoderJointNoEncProj = pick(fill.decoderJointNoEncProj, set.decoderJointNoEncProj);
        s.jointNoEncProjBatched = pick(fill.jointNoEncProjBatched, set.jointNoEncProjBatched);
        // The width comes from the model itself; 8 applies only when batchedJointWidth gives no
        // value.
        if (s.jointNoEncProjBatched)
            s.jointNoEncProjBatchedK =
                zuruduve::NemotronMultilingualModelLoading::batchedJointWidth(*s.jointNoEncProjBatched).value_or(8);
        s.tokenizer = fill.tokenizer ? set.tokenizer : nullptr;
        s.lastToken = Models::blankId;
        s.currentPromptId = 101;
        const auto caches = zuruduve::EncoderCacheManager::createInitialCaches(
            {s.config.cacheChannelShape, s.config.cacheTimeShape, {1}});
        s.cacheChannel = caches.channel;
        s.cacheTime = caches.time;
        s.cacheLen = caches.len;
        s.cacheLen->setValue(0, 1.0);
        // Both conditions must hold, otherwise encoderState is left untouched.
        if (zuruduve::NemotronMultilingualChunkEngine::modelStateOffered() && !s.encoder->modelDescription().states.empty()) s.encoderState = s.encoder->makeState();
        s.hState = ml::MLMultiArray({Models::layers, 1, Models::hidden}, ml::MLMultiArrayDataType::Float32);
        s.cState = ml::MLMultiArray({Models::layers, 1, Models::hidden}, ml::MLMultiArrayDataType::Float32);
        if (fill.buffers) zuruduve::NemotronMultilingualModelLoading::prepareStreamBuffers(s);
    }
}

// The reset follows the fill, so it acts on the newly installed configuration and models.
void install(Manager& manager, const LoadedSet& set, const Fill& fill) {
    manager.withStreamState([&](State& s) { fillState(s, set, fill); });
    manager.resetStates();
}

// An empty hook is replaced by a recording one with a private log, so predictionHook() never
// returns an empty function.
DirectContext::DirectContext(Manager::PredictionHook hook)
    : hook_(hook ? std::move(hook) : recordingHook(std::make_shared<PredictionLog>())) {}

// The first language wins: "en" followed by "de" leaves "en". The mutex is the one stateMutex()
// hands out and is not recursive, so callers must not already hold it.
void DirectContext::recordDetectedLanguage(State& state, const std::string& language) {
    std::lock_guard lock(mutex_);
    if (!state.firstDetectedLanguage) state.firstDetectedLanguage = language;
}

// Decodes the whole accumulated token list, so an entry in partials is the full text so far, not
// just the new piece. Without a tokenizer nothing is added.
void DirectContext::emitPartialTranscript(State& state) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (!state.tokenizer) return;
        text = state.tokenizer->decode(state.accumulatedTokenIds).text;
    }
    partials.push_back(text);
}

std::vector<std::string> PredictionLog::names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.model);
    return out;
}

std::size_t PredictionLog::count(const std::string& model) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.model == model;
    return n;
}

// The call is logged before the scripted failure is thrown, so failed attempts count in the log
// too. An empty failing name disables the failure.
Manager::PredictionHook recordingHook(std::shared_ptr<PredictionLog> log, std::string failing) {
    return [log, failing](std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                          const ml::MLState* state, const ml::MLPredictionOptions& options,
                          ml::MLDictionaryFeatureProvider& result) {
        PredictionLog::Call call{std::string(model), {}, {}};
        // Inputs that hold no multi-array are left out of the log.
        for (const auto& name : input.featureNames())
            if (const auto v = input.featureValue(name); v && v->multiArrayPointer()) {
                call.inputShapes[name] = v->multiArrayPointer()->shape();
                if (v->multiArrayPointer()->count() == 1) call.scalarInputs[name] = v->multiArrayPointer()->value(0);
            }
        {
            std::lock_guard lock(log->mutex);
            log->calls.push_back(std::move(call));
        }
        if (!failing.empty() && model == failing) throw zuruduve::ASRError::processingFailed("scripted failure");
        if (state)
            network.predict(input, *state, options, result);
        else
            network.predict(input, options, result);
    };
}

Manager::PredictionHook droppingHook(std::shared_ptr<PredictionLog> log, std::string model, std::string output,
                                     int skip, int times) {
    // Copies of the hook share this counter, so copying the hook does not restart the count.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto inner = recordingHook(log);
    return [=](std::string_view name, const ml::MLModel& network, const ml::MLFeatureProvider& input,
               const ml::MLState* state, const ml::MLPredictionOptions& options, ml::MLDictionaryFeatureProvider& result) {
        inner(name, network, input, state, options, result);
        if (name != model) return;
        const int n = (*seen)++;
        // With skip 1 and times 2, call 0 passes whole, calls 1 and 2 lose the output, and call 3
        // onward passes again.
        if (n < skip || (times >= 0 && n >= skip + times)) return;
        auto kept = result.dictionary();
        kept.erase(output);
        result = ml::MLDictionaryFeatureProvider(std::move(kept));
    };
}

}  // namespace multilingualtest
