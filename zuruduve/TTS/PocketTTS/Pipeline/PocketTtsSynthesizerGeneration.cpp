// PocketTtsSynthesizer: the whole-text driver, frame streams, the frame loop
// and flow decoding.
#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "zuruduve/TTS/Shared/AudioPostProcessor.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Store = PocketTtsModelStore;

// The function-local static is built on the first call, and C++ makes that initialization
// thread-safe, so the detached generator thread and its callers can share one logger.
const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

// Set by ModelStoreScope and read by currentModelStore. A new thread starts with this pointer
// empty, so the store has to be looked up before work moves to a background thread.
thread_local std::shared_ptr<PocketTtsModelStore> tlsModelStore;

// Total KV cache positions; runFrameLoop subtracts what conditioning has used to learn how many
// steps are left.
constexpr int kCapacity = PocketTtsConstants::kvCacheMaxLen;

}  // namespace

// ---- Frame streams ----

struct PocketTtsSynthesizer::FrameStream::Consumer {
    std::shared_ptr<Channel> channel;
    std::function<void()> onTerminate;
    // Explicit cancel and destruction both go through terminate, and the flag lets the callback
    // run for only the first of them.
    std::once_flag once;
    void terminate() {
        std::call_once(once, [this] {
            // A default-constructed stream has no callback, and calling an empty std::function
            // would throw.
            if (onTerminate) onTerminate();
        });
    }
    // Dropping the last reference counts as abandoning the stream, so the producer is told to stop
    // even if nobody called cancel.
    ~Consumer() { terminate(); }
};

// An empty stream still gets a real channel, finished from the start, because next() dereferences
// the channel without a null check.
PocketTtsSynthesizer::FrameStream::FrameStream() : consumer_(std::make_shared<Consumer>()) {
    consumer_->channel = std::make_shared<Channel>();
    consumer_->channel->finish();
}

PocketTtsSynthesizer::FrameStream::FrameStream(std::shared_ptr<Channel> channel, std::function<void()> onTerminate)
    : consumer_(std::make_shared<Consumer>()) {
    consumer_->channel = std::move(channel);
    consumer_->onTerminate = std::move(onTerminate);
}

std::optional<PocketTtsSynthesizer::AudioFrame> PocketTtsSynthesizer::FrameStream::next() {
    return consumer_->channel->next();
}

// Runs the termination callback now; the later destructor then finds the once_flag used and does
// nothing more.
void PocketTtsSynthesizer::FrameStream::cancel() { consumer_->terminate(); }

// ---- Model-store context ----

PocketTtsSynthesizer::ModelStoreScope::ModelStoreScope(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(tlsModelStore, std::move(store))) {}

// Puts back the store that was current before this scope, so scopes can nest. They must end on the
// thread that opened them and in reverse order, or the wrong store is restored.
PocketTtsSynthesizer::ModelStoreScope::~ModelStoreScope() { tlsModelStore = std::move(previous_); }

// Returns its own shared_ptr, so a caller keeps the store alive even if the enclosing scope ends
// first.
std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::currentModelStore() {
    if (!tlsModelStore)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return tlsModelStore;
}

// ---- Array builders and flow decoding ----

MLMultiArray PocketTtsSynthesizer::createNaNSequence() {
    MLMultiArray a({1, 1, PocketTtsConstants::latentDim}, MLMultiArrayDataType::Float32);
    // Bit pattern of a quiet NaN. The filled array stands in for the previous latent on the first
    // step when the step model has no vCacheKeys.
    const float nan = std::bit_cast<float>(0x7FC00000u);
    auto* p = static_cast<float*>(a.dataPointer());
    for (int i = 0; i < PocketTtsConstants::latentDim; ++i) p[i] = nan;
    return a;
}

MLMultiArray PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
    MLMultiArray a({1, 1, PocketTtsConstants::latentDim}, MLMultiArrayDataType::Float32);
    // The count is capped at latentDim so a longer vector cannot write past the array; a shorter
    // one sets only the leading values.
    a.setFloats(latent.data(), std::min<std::size_t>(latent.size(), PocketTtsConstants::latentDim));
    return a;
}

MLMultiArray PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& array, int dim) {
    // Clamping comes before the cast because a negative dim would turn into a huge size_t.
    auto values = readFloatArray(array, static_cast<std::size_t>(std::max(dim, 0)));
    if (!values) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    MLMultiArray flat({1, dim}, MLMultiArrayDataType::Float32);
    // The byte count comes from the values read, not from dim, so this relies on readFloatArray
    // returning no more than the requested number.
    if (dim > 0) std::memcpy(flat.dataPointer(), values->data(), values->size() * sizeof(float));
    return flat;
}

// Box-Muller transform: two uniform draws give one normal value. Each call consumes exactly 2 *
// latentDim draws, so adding, dropping or reordering a draw changes all later audio for the same
// seed.
std::vector<float> PocketTtsSynthesizer::drawNoise(float temperature, SeededRNG& rng) {
    // Smallest positive float, which keeps the logarithm finite when u1 is 0: log gives about
    // -103.28, so the radius is sqrt(206.56), about 14.37, instead of infinity.
    const float tiny = std::bit_cast<float>(0x00000001u);
    const float tau = std::bit_cast<float>(0x40C90FDAu);
    // Temperature acts as the variance, hence the square root: 0.25 scales the noise by 0.5. Zero
    // gives zero noise but still consumes the draws, and a negative value would make every sample
    // NaN.
    const float scale = std::sqrt(temperature);
    std::vector<float> noise(PocketTtsConstants::latentDim);
    for (auto& n : noise) {
        // Separate statements fix the order of the two draws; inside one expression the compiler
        // could choose either order and break reproducibility.
        const float u1 = rng.nextUnitFloat();
        const float u2 = rng.nextUnitFloat();
        const float z = std::sqrt(-2.0f * std::log(u1 + tiny)) * std::cos(tau * u2);
        n = scale * z;
    }
    return noise;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const MLMultiArray& transformerOut, float temperature,
                                                    const ml::MLModel& model, SeededRNG& rng) {
    // Turns one transformer output into one latent. The random generator advances before the
    // output is checked, so a failed decode has still used up this frame's draws.
    const auto noise = drawNoise(temperature, rng);
    MLMultiArray flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
    MLMultiArray latentInit({1, PocketTtsConstants::latentDim}, MLMultiArrayDataType::Float32);
    latentInit.setFloats(noise.data(), noise.size());
    const auto output = model.prediction(
        ml::MLDictionaryFeatureProvider({{"transformer_out", flat}, {"latent_init", latentInit}}),
        ml::MLPredictionOptions());
    const auto names = output.featureNames();
    std::string name;
    // Prefers the expected output name and otherwise takes the first one reported, so a model with
    // a single, differently named output still works.
    if (names.count("latent_final"))
        name = "latent_final";
    else if (!names.empty())
        name = *names.begin();
    std::optional<std::vector<float>> latent;
    if (auto a = output.multiArray(name)) latent = readFloatArray(*a, PocketTtsConstants::latentDim);
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return std::move(*latent);
}

// Fills the seed from the kernel's random source and falls back to std::random_device if that call
// fails. Used when the caller gives no seed.
std::uint64_t PocketTtsSynthesizer::randomSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
        // getrandom may return fewer bytes than asked, so each pass requests only the rest: after
        // 5 bytes, the next call asks for 3 at offset 5. An interrupted call (EINTR) is simply
        // repeated.
        const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device rd;
            // Widening to 64 bits must come before the shift, since shifting a 32-bit value by 32
            // is undefined.
            return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        }
    }
    return seed;
}

// Second-order filter run in place. From the coefficients, the gain at zero frequency is 1.0722 /
// 1.0722 = 1, and at half the sample rate 0.9022 / 1.2744, about 0.708 or -3 dB, so low tones pass
// unchanged and the highest are softened.
void PocketTtsSynthesizer::applyHighShelf(std::vector<float>& samples) {
    // c1 and c2 are feedback terms with the sign already flipped, so they are added below rather
    // than subtracted.
    constexpr float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f, c1 = 0.10106043f, c2 = -0.17330593f;
    float z1 = 0.0f, z2 = 0.0f;
    for (float& x : samples) {
        const float in = x;
        const float y = z1 + in * b0;
        // z1 must be updated before z2, because it needs the z2 left by the previous sample.
        z1 = z2 + (in * b1 + y * c1);
        z2 = in * b2 + y * c2;
        x = y;
    }
}

// ---- Store lookup ----

PocketTtsSynthesizer::KVModels PocketTtsSynthesizer::resolveKVModels(const PocketTtsModelStore& store) {
    // All parts are taken from one Parts value, and each required one is checked here, so a
    // missing model fails before any generation starts.
    Store::Parts parts = store.parts();
    KVModels m;
    if (!parts.constantsBundle) Store::throwNotLoaded(Store::constantsNotLoaded);
    m.constants = parts.constantsBundle;
    m.condModel = Store::require(parts.condStepModel, Store::condStepNotLoaded);
    m.stepModel = Store::require(parts.flowlmStepModel, Store::flowlmStepNotLoaded);
    m.flowModel = Store::require(parts.flowDecoderModel, Store::flowDecoderNotLoaded);
    m.mimiModel = Store::require(parts.mimiDecoderModel, Store::mimiDecoderNotLoaded);
    m.condLayerKeys = Store::require(parts.condLayerKeys, Store::condKeysNotDiscovered);
    // Batched prefill needs both the model and its layer keys; having just one of them selects the
    // fallback.
    if (parts.condPrefillModel && parts.condPrefillLayerKeys) {
        m.condPrefillModel = parts.condPrefillModel;
        m.condPrefillLayerKeys = parts.condPrefillLayerKeys;
        m.useCondPrefill = true;
    } else {
        m.condPrefillModel = m.condModel;
        // May be empty in this branch, so users have to test useCondPrefill before dereferencing
        // it.
        m.condPrefillLayerKeys = parts.condPrefillLayerKeys;
        m.useCondPrefill = false;
    }
    m.flowlmLayerKeys = Store::require(parts.flowlmLayerKeys, Store::flowlmKeysNotDiscovered);
    m.mimiKeys = Store::require(parts.mimiDecoderKeysCache, Store::mimiKeysNotDiscovered);
    m.languageRoot = Store::require(parts.languageRootDirectory, Store::repositoryNotLoaded);
    return m;
}

// ---- The frame loop ----

bool PocketTtsSynthesizer::runFrameLoop(const KVModels& models, const MLMultiArray& bosEmb, float temperature,
                                        KVCacheState& state, std::string_view rawChunkText, int framesAfterEos,
                                        SeededRNG& rng, MimiState& mimiState, const FrameMeta& meta,
                                        const std::function<void(int)>& onEos,
                                        const std::function<void(AudioFrame&&)>& yield) {
    // Conditioning has already filled this many positions; generation gets what remains.
    const std::int64_t pos = kvCachePosition(state.positions);
    const std::int64_t room = std::max<std::int64_t>(kCapacity - pos, 0);
    // Two bounds compete: free cache positions and a frame estimate from the text. With 50
    // positions free and an estimate of 200, the loop stops at 50, and the check after the loop
    // decides whether that cut speech short.
    const std::int64_t limit = std::min<std::int64_t>(room, estimateMaxFrames(rawChunkText));
    const auto& keys = *models.flowlmLayerKeys;
    // The first step has no previous latent. Models with vCacheKeys start from the BOS embedding,
    // the others from a NaN-filled sequence.
    MLMultiArray sequence =
        keys.vCacheKeys ? createSequenceFromLatent(models.constants->bosEmbedding) : createNaNSequence();
    // Number of frames still produced from the detection step onward, so that the end of the
    // speech is not clipped.
    const std::int64_t tail = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < limit; ++step) {
        // False tells the caller to stop the whole text, not just this chunk.
        if (platform::system::isCurrentTaskCancelled()) return false;
        auto result = runFlowLMStep(sequence, bosEmb, state, *models.stepModel, keys);
        // Only the first crossing counts; later high logits neither move the end point nor call
        // onEos again.
        if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            onEos(static_cast<int>(step));
        }
        // With EOS at step 10 and a tail of 5, steps 10 to 14 still yield audio and step 15 stops
        // here, before decoding, for 15 frames in total.
        if (eosStep && step >= *eosStep + tail) break;
        auto latent = flowDecode(result.transformerOut, temperature, *models.flowModel, rng);
        // The decoder works on a copy, so if it throws, the caller's mimiState still matches the
        // last completed frame.
        MimiState next = mimiState;
        auto samples = runMimiDecoder(latent, next, *models.mimiModel, models.mimiKeys);
        mimiState = std::move(next);
        yield(AudioFrame{std::move(samples), static_cast<int>(step), meta.chunkIndex, meta.chunkCount,
                         meta.utteranceIndex});
        // Feeds the new latent back as input, which makes each step depend on the one before.
        sequence = createSequenceFromLatent(latent);
    }
    // Checked again because cancellation may arrive during the last step; otherwise it would be
    // reported as success or as a full cache.
    if (platform::system::isCurrentTaskCancelled()) return false;
    // Fails only if the cache was the binding limit and the speech did not fit. With EOS at step
    // 10 and a tail of 5, 15 positions are enough although the break is never reached, while 14
    // throw. Stopping at the text estimate without EOS counts as normal completion.
    if (limit == room && (!eosStep || room < *eosStep + tail)) throwCacheExhausted(pos);
    return true;
}

void PocketTtsSynthesizer::throwCacheExhausted(std::int64_t position) {
    throw PocketTTSError::processingFailed(
        "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
        std::to_string(position) + ", capacity " + std::to_string(kCapacity));
}

// ---- Whole-text streaming ----

namespace {

// Owns everything one streaming run needs, so generate can work on a background thread after the
// caller has returned. The fields must be filled before that thread starts.
class StreamingGenerator {
public:
    PocketTtsSynthesizer::KVModels models;
    PocketTtsVoiceData voiceData;
    std::vector<PocketTtsSynthesizer::TextChunk> chunks;
    // Carried from chunk to chunk, as is rng, while the KV cache is rebuilt for each chunk. Chunks
    // therefore have to run in order.
    PocketTtsSynthesizer::MimiState mimiState;
    MLMultiArray bosEmb;
    // The zero seed is a placeholder that synthesizeStreaming replaces.
    SeededRNG rng{0};
    float temperature = 0.0f;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    void generate(PocketTtsSynthesizer::FrameStream::Channel& channel) {
        using S = PocketTtsSynthesizer;
        const int chunkCount = static_cast<int>(chunks.size());
        try {
            for (int i = 0; i < chunkCount; ++i) {
                if (platform::system::isCurrentTaskCancelled()) break;
                const auto& chunk = chunks[static_cast<std::size_t>(i)];
                const auto normalized = S::normalizeText(chunk.text, chunk.isMidSentence, language);
                logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                              normalized.text + "'");
                // Empty normalized text bypasses the tokenizer, but the chunk still goes through
                // prefill and the frame loop.
                const auto ids = normalized.text.empty() ? std::vector<int>{}
                                                         : models.constants->tokenizer.encode(normalized.text);
                const auto embeddings = S::embedTokens(ids, *models.constants);
                auto state = S::prefillKVCache(voiceData, embeddings, models.constants->bosBeforeVoice,
                                               *models.condModel, *models.condLayerKeys, models.condPrefillModel,
                                               models.condPrefillLayerKeys, models.useCondPrefill);
                // The frame limit is estimated from the raw chunk text, whereas the tail length
                // comes from normalization.
                const bool finished = S::runFrameLoop(
                    models, bosEmb, temperature, state, chunk.text, normalized.framesAfterEos, rng, mimiState,
                    {i, chunkCount, std::nullopt},
                    [&](int step) {
                        logger().info("Stream chunk " + std::to_string(i + 1) + " EOS at step " +
                                      std::to_string(step));
                    },
                    [&](S::AudioFrame&& frame) { channel.yield(std::move(frame)); });
                if (!finished) break;
            }
            channel.finish();
        } catch (const CancellationError&) {
            // Cancellation ends the stream like a normal finish, with no error attached.
            channel.finish();
        } catch (...) {
            // Errors are handed over through the channel, because an exception leaving a detached
            // thread would terminate the process.
            channel.finish(std::current_exception());
        }
    }
};

}  // namespace

PocketTtsSynthesizer::FrameStream PocketTtsSynthesizer::synthesizeStreaming(
    const std::string& text, const std::string& voice, float temperature, std::optional<std::uint64_t> seed,
    int maxTokensPerChunk, PocketTtsLanguage language) {
    auto store = currentModelStore();
    // The voice is looked up on the calling thread, so a failure here is thrown directly and not
    // through the stream.
    const PocketTtsVoiceData voiceData = store->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

PocketTtsSynthesizer::FrameStream PocketTtsSynthesizer::synthesizeStreaming(
    const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
    std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
    auto store = currentModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    // Positions taken by the voice reduce what is left for text and audio, so the token limit per
    // chunk is worked out from them.
    const std::int64_t p = voiceCachePosition(voiceData);
    const int maxTokens = effectiveMaxTokensPerChunk(maxTokensPerChunk, p);
    // This placement returns before resolveKVModels, so it does not require the conditioning, step
    // and flow models that function checks for.
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        auto session = makeStateSession(voiceData, temperature, seed, language, maxTokens);
        session->enqueue(text);
        session->finish();
        return session->framesHoldingSession();
    }

    auto generator = std::make_shared<StreamingGenerator>();
    // Resolved here rather than in the thread, where the thread-local store would be empty.
    generator->models = resolveKVModels(*store);
    // The preferred chunk size is capped by the hard limit: if the limit were 20 and the
    // preference 50, both arguments would be 20.
    generator->chunks =
        chunkTextWithMetadata(text, generator->models.constants->tokenizer, maxTokens,
                              std::min(maxTokens, PocketTtsConstants::preferredTokensPerChunk), p, language);
    generator->mimiState = loadMimiInitialState(generator->models.languageRoot, generator->models.mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->models.constants->bosEmbedding);
    // Tests whether a seed was given, not its value, so an explicit 0 is honoured.
    generator->rng = SeededRNG(seed ? *seed : randomSeed());
    generator->voiceData = voiceData;
    generator->temperature = temperature;
    generator->language = language;

    auto channel = std::make_shared<FrameStream::Channel>();
    platform::system::CancellationToken token;
    // The lambda holds shared ownership of the generator and channel, so the detached thread does
    // not depend on this call or on the returned stream staying alive.
    std::thread([generator, channel, token] {
        // Ties the token to this thread so that the cancellation checks inside generate can see
        // it.
        platform::system::CancellationScope scope(token);
        generator->generate(*channel);
    }).detach();
    // Runs on cancel or when the stream is dropped, even after normal completion. Cancelling stops
    // the producer at its next check, and finishing at once spares a reader from waiting for that.
    // Both sides may thus call finish on the same channel.
    return FrameStream(channel, [token, channel] {
        token.cancel();
        channel->finish();
    });
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language) {
    auto store = currentModelStore();
    const PocketTtsVoiceData voiceData = store->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language) {
    // Called only for its exception: without a store, this fails before anything is logged or
    // timed.
    currentModelStore();
    logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto start = std::chrono::steady_clock::now();
    FrameStream stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
    SynthesisResult result;
    // Collects the frames until the stream ends. One producer thread yields them in chunk order,
    // so appending is enough to rebuild the utterance.
    for (auto& frame : stream) {
        result.samples.insert(result.samples.end(), frame.samples.begin(), frame.samples.end());
        ++result.frameCount;
    }
    // A cancelled caller gets no partial utterance.
    platform::system::checkCancellation();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  platform::system::formatPrintf("%.2f", elapsed) + "s");
    // Both filters work in place, so result.samples and the WAV data hold the same processed
    // audio.
    if (deEss) {
        AudioPostProcessor::removeRumble(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                         80.0f);
        if (result.samples.size() >= 3) applyHighShelf(result.samples);
    }
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
    logger().info("Audio duration: " +
                  platform::system::formatPrintf(
                      "%.2f", static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) +
                  "s");
    return result;
}

// ---- Sessions ----

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData,
                                                                    float temperature,
                                                                    std::optional<std::uint64_t> seed,
                                                                    PocketTtsLanguage language) {
    auto store = currentModelStore();
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    // From here on the cache-based path: models, decoder state and BOS embedding are all prepared
    // before the session exists, so a failure leaves nothing running.
    KVModels models = resolveKVModels(*store);
    MimiState mimiState = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    MLMultiArray bosEmb = createBosEmbedding(models.constants->bosEmbedding);
    const std::uint64_t chosenSeed = seed ? *seed : randomSeed();
    // Without batched prefill, null pointers are passed below; the optional keys may be empty then
    // and must not be dereferenced.
    const bool batched = models.useCondPrefill;
    // Conditions the cache on the voice alone, with no text yet, whereas the streaming generator
    // prefills voice and text together for each chunk.
    KVCacheState voice = conditionVoice(voiceData, models.constants->bosBeforeVoice, *models.condModel,
                                        *models.condLayerKeys, batched ? &*models.condPrefillModel : nullptr,
                                        batched ? &*models.condPrefillLayerKeys : nullptr);
    // Used only for the log line; an empty position list is reported as 0.
    const std::int64_t p0 = voice.positions.empty() ? 0 : positionCount(voice.positions.front());
    logger().info("Session voice prefill at position " + std::to_string(p0));
    // The moves empty voice, mimiState, models and bosEmb, so anything derived from them has to be
    // computed above this line.
    auto session = std::make_shared<PocketTtsSession>(std::move(voice), std::move(mimiState), std::move(models),
                                                      std::move(bosEmb), temperature, chosenSeed, language,
                                                      PocketTtsConstants::maxTokensPerChunk);
    // Started only once a shared_ptr owns the session.
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeStateSession(const PocketTtsVoiceData& voiceData,
                                                                         float temperature,
                                                                         std::optional<std::uint64_t> seed,
                                                                         PocketTtsLanguage language,
                                                                         int maxTokensPerChunk) {
    auto store = currentModelStore();
    // Platform support is checked first, so an unsupported system gets that error and not a
    // misleading one about models that are not loaded.
    if (!Store::stateModelsSupported()) throw PocketTTSError::processingFailed(Store::aneStateRequiresMacOS15);
    const Store::Parts parts = store->parts();
    if (!parts.constantsBundle) Store::throwNotLoaded(Store::constantsNotLoaded);
    const auto stateModels = Store::require(parts.stateModelsStore, Store::stateModelsNotLoaded);
    // Filled only in part: the conditioning, step and flow models and their keys stay unset, and
    // the session receives stateModels instead.
    KVModels models;
    models.constants = parts.constantsBundle;
    models.mimiModel = Store::require(parts.mimiDecoderModel, Store::mimiDecoderNotLoaded);
    models.mimiKeys = Store::require(parts.mimiDecoderKeysCache, Store::mimiKeysNotDiscovered);
    models.languageRoot = Store::require(parts.languageRootDirectory, Store::repositoryNotLoaded);
    MimiState mimiState = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    MLMultiArray bosEmb = createBosEmbedding(models.constants->bosEmbedding);
    const std::uint64_t chosenSeed = seed ? *seed : randomSeed();
    // Passes the raw voice data, not a conditioned cache as makeSession does on its other path.
    auto session = std::make_shared<PocketTtsSession>(stateModels, voiceData, std::move(mimiState), std::move(models),
                                                      std::move(bosEmb), temperature, chosenSeed, language,
                                                      maxTokensPerChunk);
    session->start();
    return session;
}

}  // namespace zuruduve
