/*
 * Turns text, phonemes or token ids into speech that follows a prompt clip, and manages the loaded
 * models behind it. initialize() must succeed before any synthesis; the three public entry points
 * then reduce their input to token ids and meet in synthesizeCore. That method makes one pass if
 * the estimate fits the model limits, and otherwise cuts the tokens into spans, each prompted by
 * the audio and tokens of the span before. Passes with unexpected pauses are drawn again with
 * other seeds. mutex_ guards the shared pointers, while synthesis itself runs unlocked on a
 * snapshot of them.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsManager.hpp"

#include <cmath>
#include <exception>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsContinuation.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using C = LuxTtsConstants;
using Continuation = LuxTtsContinuation;

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::optional<std::string> variant,
                             std::optional<ml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(variant ? *variant : ModelNames::LuxTts::defaultVariant()),
      computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

// If initialize() throws, the half-built manager is destroyed with the exception, so a returned
// manager has finished loading.
std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                std::optional<std::string> variant,
                                                                std::optional<ml::MLComputeUnits> computeUnitsOverride) {
    auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isAvailable()) return;
    // Downloads, loads and the caller's handler run without any lock of this
    // manager, so the handler may call initialize() itself (or wait for a
    // thread that does). Calls that overlap load side by side (the
    // repository lock orders their downloads); the first to finish is kept.
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<LuxTtsSynthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        // A call that lost the race drops its own store and synthesizer here. They are declared
        // outside the locked block, so they are released only after the mutex is.
        if (synthesizer_) return;
        // Both pointers change under one lock, here and in cleanup(), so loaded() sees either both
        // or neither.
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// The copied shared pointers keep the models' owners alive for the caller even if cleanup() runs
// right after.
LuxTtsManager::Loaded LuxTtsManager::loaded() const {
    std::lock_guard lock(mutex_);
    return {store_, synthesizer_, passProducer_};
}

// Takes effect from the next synthesis call, since a running one works on its own snapshot. An
// empty producer brings back the loaded synthesizer.
void LuxTtsManager::setPassProducer(PassProducer producer) {
    std::lock_guard lock(mutex_);
    passProducer_ = std::move(producer);
}

// Gives the midpoints of count equal slices of the range 0 to 1: a count of 2 gives 0.25 and 0.75.
// Zero or a negative count gives no positions.
std::vector<double> LuxTtsManager::evenPausePositions(int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) out.push_back((i + 0.5) / count);
    return out;
}

// Built on first use under its own mutex, so a slow construction does not hold up isAvailable() or
// loaded(). Callers get a copy and can use it without the lock. If construction throws, g2p_ stays
// empty and the next call tries again.
LuxTtsG2p LuxTtsManager::englishG2p() {
    std::lock_guard lock(g2pMutex_);
    if (!g2p_) g2p_.emplace();
    return *g2p_;
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const fs::path& promptAudio,
                                                const std::string& promptText, float speed, std::uint64_t seed,
                                                int maxRedraws) {
    // Checked before the phonemizing work, and held as a shared pointer so that the tokenizer can
    // be read even if cleanup() runs meanwhile. synthesizeCore takes and checks its own snapshot.
    const std::shared_ptr<LuxTtsModelStore> store = loaded().store;
    if (!store) throw LuxTtsError::notInitialized();
    const LuxTtsG2p g2p = englishG2p();
    const LuxTtsTokenizer tokenizer = store->tokenizer();
    return synthesizeCore(tokenizer.tokenIds(g2p.phonemize(text)), promptAudio,
                          tokenizer.tokenIds(g2p.phonemize(promptText)), speed, seed, maxRedraws,
                          Continuation::textPausePositions(text));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes, const fs::path& promptAudio,
                                                        const std::string& promptPhonemes, float speed,
                                                        std::uint64_t seed, int maxRedraws, int extraPauseAllowance) {
    const std::shared_ptr<LuxTtsModelStore> store = loaded().store;
    if (!store) throw LuxTtsError::notInitialized();
    const LuxTtsTokenizer tokenizer = store->tokenizer();
    return synthesizeCore(tokenizer.tokenIds(phonemes), promptAudio, tokenizer.tokenIds(promptPhonemes), speed, seed,
                          maxRedraws, evenPausePositions(extraPauseAllowance));
}

// Needs no tokenizer here, so the check for loaded models is left to synthesizeCore.
LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                                        const fs::path& promptAudio,
                                                        const std::vector<std::int32_t>& promptTokenIds, float speed,
                                                        std::uint64_t seed, int maxRedraws, int extraPauseAllowance) {
    return synthesizeCore(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                          evenPausePositions(extraPauseAllowance));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeCore(const std::vector<std::int32_t>& tokenIds,
                                                    const fs::path& promptAudio,
                                                    const std::vector<std::int32_t>& promptTokenIds, float speed,
                                                    std::uint64_t seed, int maxRedraws,
                                                    const std::vector<double>& extraPausePositions) {
    const Loaded state = loaded();
    if (!state.store || !state.synthesizer) throw LuxTtsError::notInitialized();
    // A cleanup() meanwhile ends the call before its next pass.
    const auto checkStillLoaded = [&] {
        platform::system::checkCancellation();
        // Compares identity rather than testing for null, so a cleanup() followed by a new
        // initialize() also ends this call. state keeps the old synthesizer alive, so a new one
        // cannot have the same address.
        if (loaded().synthesizer != state.synthesizer) throw LuxTtsError::notInitialized();
    };

    // 1: the clip at 24 kHz mono.
    const AudioConverter converter(static_cast<double>(C::melSampleRate));
    std::vector<float> clip;
    try {
        clip = converter.resampleAudioFile(promptAudio);
    } catch (const CancellationError&) {
        // Must come before the catch-all, which would otherwise report a cancelled call as a bad
        // prompt file.
        throw;
    } catch (...) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                              describeError(std::current_exception()));
    }
    if (clip.size() > static_cast<std::size_t>(C::maxPromptSamples))
        logger_.warning("LuxTTS prompt is " +
                        platform::system::formatPrintf("%.1f", static_cast<double>(clip.size()) / C::melSampleRate) +
                        " s; only the first " + platform::system::formatDouble(C::maxPromptSeconds) +
                        " s condition the model while the whole transcript sets the duration ratio \u2014 trim the "
                        "clip and transcript to match");
    const LuxTtsTokenizer tokenizer = state.store->tokenizer();

    // 2: token sets.
    Continuation::TokenSet pause, boundary;
    for (const char* p : {",", ".", ";", ":", "!", "?", "-"})
        if (const auto it = tokenizer.tokenToId().find(p); it != tokenizer.tokenToId().end()) pause.insert(it->second);
    // Boundary tokens are the pause tokens plus the space, so spans may be cut between words as
    // well as at punctuation. Symbols the token table lacks are left out.
    boundary = pause;
    if (const auto it = tokenizer.tokenToId().find(" "); it != tokenizer.tokenToId().end()) boundary.insert(it->second);

    // 3: one pass or continuation spans.
    const int pf = LuxTtsMelExtractor::frameCount(
        static_cast<int>(std::min<std::size_t>(clip.size(), static_cast<std::size_t>(C::maxPromptSamples))));
    const std::size_t P = tokenIds.size();
    const std::size_t Q = promptTokenIds.size();
    bool onePass = false;
    if (P <= static_cast<std::size_t>(C::continuationSpanTokens) && P + Q + 1 <= static_cast<std::size_t>(C::maxTokens)) {
        // These inputs give no usable duration estimate, and Q or speed of zero would be a divisor
        // below. They go to the producer as one pass. The negated test also catches a NaN speed.
        if (clip.size() < 128 || Q == 0 || !(speed > 0)) {
            onePass = true;
        } else {
            // Estimates the new frames from the prompt's pace: 300 prompt frames for 60 tokens is
            // 5 per token, so 40 target tokens need 200 frames at speed 1 and 100 at speed 2.
            const double g = std::ceil(static_cast<double>(pf) / static_cast<double>(Q) * static_cast<double>(P) /
                                       static_cast<double>(speed));
            // Prompt and new frames share the frame limit, while the new frames alone must also
            // fit the last vocoder bucket.
            onePass = pf + g <= C::maxFrames && g <= C::vocoderBuckets.back();
        }
    }
    std::vector<std::vector<std::int32_t>> spans;
    if (onePass) {
        spans.push_back(tokenIds);
    } else {
        // The cap keeps the conversion to int in range. q can still be 0, hence the divisor of at
        // least 1 below.
        const int q = static_cast<int>(std::min<std::size_t>(Q, 1u << 20));
        const int e = Continuation::maxSpanTokens(pf, q, static_cast<double>(speed));
        const double framesPerToken = static_cast<double>(pf) / std::max(q, 1);
        if (!(framesPerToken <= C::maxPromptFramesPerToken) || e < C::minimumSpanTokens)
            throw LuxTtsError::inputTooLong(
                "prompt yields " + platform::system::formatPrintf("%.1f", framesPerToken) +
                " mel frames per token (plausible \u2264 12) at speed " + platform::system::formatFloat(speed) +
                ", leaving spans of " + std::to_string(e) +
                " tokens (minimum 8); trim prompt silence or check that the transcript matches the clip");
        spans = Continuation::chunks(tokenIds, e, boundary);
        // No text tokens still make one (refused) pass rather than silent success.
        if (spans.empty()) spans.emplace_back();
        logger_.info("LuxTTS continuation synthesis: " + std::to_string(P) + " target tokens in " +
                     std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(e) + " tokens each)");
    }

    // 4: pause allowances.
    std::vector<int> lengths;
    for (const auto& s : spans) lengths.push_back(static_cast<int>(s.size()));
    // Spreads the extra pauses over the spans by their token lengths; the loop reads one allowance
    // per span.
    const auto allowances = Continuation::spanPauseAllowances(lengths, extraPausePositions);

    // Both choices have the same signature, so the loop below does not care which one runs. The
    // default captures the synthesizer by shared pointer.
    const PassProducer produce =
        state.passProducer ? state.passProducer
                           : PassProducer([synth = state.synthesizer](const std::vector<std::int32_t>& promptIds,
                                                                      const std::vector<std::int32_t>& textIds,
                                                                      const std::vector<float>& prompt, float s,
                                                                      std::uint64_t sd) {
                                 return synth->synthesize(promptIds, textIds, prompt, s, sd);
                             });

    // 5: each span.
    const std::size_t N = spans.size();
    // The prompt audio and its tokens form a pair: after each span both are replaced together, so
    // that the tokens always describe the audio.
    std::vector<float> promptSamples = clip;
    std::vector<std::int32_t> promptIds = promptTokenIds;
    std::vector<float> joined;
    LuxTtsSynthesisResult total;
    int generatedSum = 0, redrawSum = 0, residualSum = 0;
    const std::size_t crossfade =
        static_cast<std::size_t>(C::continuationCrossfadeSeconds * C::outputSampleRate + 0.5);
    for (std::size_t k = 0; k < N; ++k) {
        const auto& span = spans[k];
        // Pauses the text accounts for: this span's share of the extra ones plus those its own
        // punctuation calls for.
        const int expected = allowances[k] + Continuation::expectedPauseCount(span, pause, boundary);
        const std::string label = "span " + std::to_string(k + 1) + "/" + std::to_string(N);
        // Later spans are prompted by audio already spoken at the requested speed, so their pace
        // carries it. Applying it again would compound: 1.5 would become 2.25 in the second span.
        const float spanSpeed = k == 0 ? speed : 1.0f;
        // Seeds depend only on the arguments, the span and the attempt: with seed 7, the first
        // span draws with 7 and its re-draws with 8, 9 and so on.
        const std::uint64_t spanSeed = seed + C::continuationSeedStride * static_cast<std::uint64_t>(k);
        // Counts only pauses above the expected number: 3 found with 2 expected gives 1, and 1
        // found gives 0. It also hands back the speech runs, which the trimming below needs.
        const auto excessOf = [&](const LuxTtsSynthesisResult& r, Continuation::SpeechRuns& runs) {
            runs = Continuation::speechRuns(r.samples, r.sampleRate);
            return std::max(0, Continuation::innerPauseCount(runs, r.sampleRate) - expected);
        };
        checkStillLoaded();
        LuxTtsSynthesisResult best = produce(promptIds, span, promptSamples, spanSpeed, spanSeed);
        Continuation::SpeechRuns bestRuns;
        int bestExcess = excessOf(best, bestRuns);
        int attempts = 0;
        // A maxRedraws of zero or less turns re-drawing off. The loop relies on this guard, as it
        // stops on reaching maxRedraws exactly.
        if (bestExcess >= 1 && maxRedraws >= 1) {
            for (int a = 1;; ++a) {
                logger_.info("LuxTTS " + label + ": " + std::to_string(bestExcess) + " spurious pause(s) beyond the " +
                             std::to_string(expected) + " the text allows; re-drawing (attempt " + std::to_string(a) +
                             ")");
                checkStillLoaded();
                LuxTtsSynthesisResult pass =
                    produce(promptIds, span, promptSamples, spanSpeed, spanSeed + static_cast<std::uint64_t>(a));
                attempts = a;
                Continuation::SpeechRuns runs;
                const int excess = excessOf(pass, runs);
                // Only a strictly better pass replaces the best, so ties keep the earlier one.
                // With excesses 2, 3, 1, 1 the second re-draw wins. The runs must move along with
                // the samples they were measured on.
                if (excess < bestExcess) {
                    best = std::move(pass);
                    bestRuns = std::move(runs);
                    bestExcess = excess;
                }
                if (excess == 0 || a == maxRedraws) break;
            }
            if (bestExcess >= 1)
                logger_.warning("LuxTTS " + label + ": " + std::to_string(bestExcess) + " spurious pause(s) remain after " +
                                std::to_string(attempts) + " re-draws; keeping the cleanest pass");
        }
        // Counts the re-draws made, not the number of the one that was kept.
        best.redraws = attempts;
        best.residualPauses = bestExcess;
        // A single pass is returned whole, without trimming or joining.
        if (N == 1) return best;

        // 7: trim, join and prompt the next span.
        const std::size_t count = best.samples.size();
        const std::int64_t w = bestRuns.windowSize;
        // The margin left around speech lasts as long as the crossfade, so the blend falls mainly
        // on the margin and not on the words.
        const std::int64_t pad = static_cast<std::int64_t>(best.sampleRate * C::continuationCrossfadeSeconds);
        std::int64_t start = 0;
        std::int64_t end = static_cast<std::int64_t>(count);
        // Without detected speech the span is kept whole. Otherwise only inner joins are trimmed:
        // the first span keeps its start and the last its end. A span ending in pause punctuation
        // also keeps its tail, so that the pause is heard.
        if (!bestRuns.runs.empty()) {
            if (k > 0) start = std::max<std::int64_t>(0, bestRuns.runs.front().first * w - pad);
            if (k + 1 < N && !Continuation::endsWithPausePunctuation(span, pause, boundary))
                end = std::min<std::int64_t>(end, bestRuns.runs.back().second * w + pad);
        }
        // Keeps 0 <= start <= end <= count, so the length passed on cannot be negative or run past
        // the samples.
        start = std::min<std::int64_t>(start, static_cast<std::int64_t>(count));
        end = std::max(end, start);
        Continuation::appendWithCrossfade(best.samples.data() + start, static_cast<std::size_t>(end - start), joined,
                                          crossfade);
        // Only the first span is conditioned on the caller's clip; later prompts are generated
        // audio, already counted in generatedSum.
        if (k == 0) total.promptFrames = best.promptFrames;
        generatedSum += best.generatedFrames;
        redrawSum += best.redraws;
        residualSum += best.residualPauses;
        if (k + 1 < N) {
            try {
                // Takes the untrimmed pass, because the length fitted below is that of all its
                // generated frames. The conversion is skipped when the rate already matches or
                // there are no samples.
                promptSamples = best.sampleRate == C::melSampleRate || best.samples.empty()
                                    ? best.samples
                                    : converter.resampleWithAVAudio(best.samples, best.sampleRate, C::melSampleRate);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                throw LuxTtsError::inferenceFailed("continuation prompt resample",
                                                   describeError(std::current_exception()));
            }
            Continuation::fitPromptLength(promptSamples, best.generatedFrames);
            promptIds = span;
        }
    }
    total.samples = std::move(joined);
    total.sampleRate = C::outputSampleRate;
    total.generatedFrames = generatedSum;
    total.featuresLength = total.promptFrames + generatedSum;
    total.redraws = redrawSum;
    total.residualPauses = residualSum;
    return total;
}

void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Unloads after the lock is released, so other calls need not wait for it. A second cleanup()
    // finds no store and does nothing. The pass producer and the G2P stay, and initialize() can
    // load the models again.
    if (store) store->unload();
}

}  // namespace zuruduve
