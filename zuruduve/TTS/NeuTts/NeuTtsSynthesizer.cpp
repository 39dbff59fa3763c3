/*
 * Turns a listed speaker's reference and a text into audio samples in one pass through three
 * models. synthesize checks the speaker and its codes, builds the prompt ids and runs the prefill,
 * whose last logits give the first token and whose caches go through seedState into the decode
 * state. Each later step feeds back the token just drawn and replaces the shared logits buffer
 * that the next draw reads. extractCodes and decodeCodes then turn the drawn ids into sound.
 * Failures of model outputs surface as SynthesisError, those of speaker, reference or prompt as
 * PromptError.
 */
#include "zuruduve/TTS/NeuTts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <fmt/format.h>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using NC = NeuTtsConstants;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

constexpr const char* kEndToken = "<|SPEECH_GENERATION_END|>";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const AppLogger& logger() {
    static const AppLogger l("NeuTtsSynthesizer");
    return l;
}

// An absent output is reported under its own name; the type check is left to floatBuffer.
std::vector<float> outputFloats(const ml::MLDictionaryFeatureProvider& out, const std::string& name) {
    const auto a = out.multiArray(name);
    if (!a) throw SynthesisError::missingOutput(name);
    return NeuTtsSynthesizer::floatBuffer(*a);
}

}  // namespace

NeuTtsSynthesizer::NeuTtsSynthesizer(std::shared_ptr<const NeuTtsModels> models,
                                     const std::optional<ChatterboxConstants::Dims>& dims)
    : models_(std::move(models)), dims_(dims ? *dims : NC::dims()) {}

// The type is tested before the shared helper runs, so an integer array is refused with its raw
// type number. A ChatterboxError from the helper is rethrown as missingOutput, which keeps that
// pipeline's error type away from callers of this one.
std::vector<float> NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array) {
    if (array.dataType() != MLMultiArrayDataType::Float32 && array.dataType() != MLMultiArrayDataType::Float16)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(ml::rawValue(array.dataType())));
    try {
        return ChatterboxMLSupport::floatBuffer(array);
    } catch (const ChatterboxError& e) {
        throw SynthesisError::missingOutput(e.detail());
    }
}

// Slots are filled in scan order and not sorted by value. With k = 2 and logits {1, 3, 2}, 1 takes
// slot 0, 3 takes slot 1, then 2 replaces the 1 in slot 0, giving index {2, 1} and value {2, 3}.
NeuTtsSynthesizer::TopKSlots NeuTtsSynthesizer::topKSlots(const std::vector<float>& logits, int k,
                                                         std::optional<int> excluding) {
    // More slots than logits could never be filled: the clamp leaves the picks as they are.
    const std::size_t slots = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(std::max(k, 1)), logits.size()));
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    TopKSlots out{std::vector<int>(slots, -1), std::vector<float>(slots, kNegInf)};
    // A min-heap of (value, slot): its top is the first slot of least value,
    // the slot a larger logit replaces; ascending order is already a heap.
    std::vector<std::pair<float, std::size_t>> heap(slots);
    for (std::size_t s = 0; s < slots; ++s) heap[s] = {kNegInf, s};
    // std::greater makes the standard heap calls keep the least pair on top; for equal values the
    // pair comparison puts the lower slot first.
    const auto later = std::greater<std::pair<float, std::size_t>>();
    // -1 equals no logit index, so without an exclusion nothing is skipped.
    const int skip = excluding.value_or(-1);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (static_cast<int>(i) == skip) continue;
        const float v = logits[i];
        // Written as a negated "greater" so that NaN is passed over too. A value equal to the
        // least one does not enter, so the earlier index stays, and -infinity never fills a slot.
        if (!(v > heap.front().first)) continue;
        std::pop_heap(heap.begin(), heap.end(), later);
        const std::size_t slot = heap.back().second;
        out.index[slot] = static_cast<int>(i);
        out.value[slot] = v;
        // pop_heap has moved the least entry to the back. Only its value changes, the slot number
        // stays with it, and push_heap restores the order.
        heap.back().first = v;
        std::push_heap(heap.begin(), heap.end(), later);
    }
    return out;
}

// Softmax over the slots, then a walk that subtracts weights from a uniform draw. Values {2, 3} at
// temperature 1 weigh about 0.37 and 1, normalised 0.27 and 0.73; a draw of 0.5 leaves 0.23 after
// slot 0 and falls below zero at slot 1, which is picked.
int NeuTtsSynthesizer::sampleTopK(const std::vector<float>& logits, int k, float temperature,
                                  std::optional<int> excluding, SplitMix64& rng) {
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    const auto [index, value] = topKSlots(logits, k, excluding);
    const std::size_t slots = index.size();
    float m = kNegInf;
    for (float v : value) m = std::max(m, v);
    // The floor avoids a division by zero. At temperature 0 a logit that is 1 below the maximum
    // gets exp(-1000000), which is 0, so the draw becomes practically greedy.
    const float t = temperature > 1e-6f ? temperature : 1e-6f;
    const float inv = 1.0f / t;
    std::vector<float> weight(slots, 0.0f);
    float sum = 0.0f;
    for (std::size_t s = 0; s < slots; ++s) {
        // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow for
        // finite logits. Empty slots keep weight 0.
        if (index[s] >= 0) weight[s] = std::exp(inv * (value[s] - m));
        sum += weight[s];
    }
    // The last slot that holds a real index: where a walk that finds no
    // pick ends instead of an empty slot.
    int lastReal = -1;
    for (std::size_t s = slots; s-- > 0;)
        if (index[s] >= 0) {
            lastReal = index[s];
            break;
        }
    // Also catches a NaN sum, which a +infinity logit causes through infinity minus infinity. This
    // return comes before the draw, so the generator does not advance.
    if (!(sum > 0.0f)) return index[0] >= 0 ? index[0] : lastReal;
    for (float& w : weight) w /= sum;
    float r = rng.nextUniformFloat();
    for (std::size_t s = 0; s < slots; ++s) {
        r -= weight[s];
        if (!(r > 0.0f)) return index[s] >= 0 ? index[s] : lastReal;
    }
    // Reached when rounding leaves a small positive rest after the last weight.
    return lastReal;
}

// The callback turns a problem reported by the shared helper into missingOutput with the name it
// was given.
void NeuTtsSynthesizer::seedState(const ml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV) const {
    ChatterboxMLSupport::seedState(
        state, kvK, kvV, dims_.layerCount, dims_.layerElements(1),
        [](const std::string& name, const std::string&) { throw SynthesisError::missingOutput(name); }, true);
}

// The input is shaped to the real number of codes, not padded to the cap. synthesize refuses an
// empty list before calling this.
std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<std::int64_t>& codes) const {
    const std::size_t n = std::min(codes.size(), static_cast<std::size_t>(std::max(dims_.maxCodecCodes, 1)));
    if (codes.size() > n)
        logger().warning(fmt::format("{} codes exceed the codec's {}; decoding the first {}", codes.size(), n, n));
    MLMultiArray input({1, static_cast<std::int64_t>(n)}, MLMultiArrayDataType::Int32);
    auto* p = static_cast<std::int32_t*>(input.dataPointer());
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int32_t>(codes[i]);
    const auto out = models_->codec.prediction(ml::MLDictionaryFeatureProvider({{"codes", input}}));
    return outputFloats(out, "audio");
}

// The generator is local and seeded here, so equal logits, settings and seed repeat the same
// draws.
NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(const std::string& text, const std::string& speaker,
                                                        const std::string& emotion, float temperature, int topK,
                                                        std::uint64_t seed) const {
    const NeuTtsModels& m = *models_;
    const auto& speakers = NC::speakers();
    // The name becomes part of a file path below, so only a listed speaker gets that far.
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(speaker);
    const std::string file = "samples/" + speaker + ".json";
    const auto reference = NeuTtsPrompt::SpeakerReference::decode(TokenizerText::readFile(m.repoDir / file));
    for (std::int64_t c : reference.codes)
        if (c < 0 || c >= NC::codebookSize)
            throw NeuTtsPrompt::PromptError::invalidReference(file + " holds code " + std::to_string(c) +
                                                              " outside 0..<" + std::to_string(NC::codebookSize));
    const std::vector<std::int64_t> prompt =
        NeuTtsPrompt::buildIds(*m.tokenizer, text, reference, emotion, dims_.prefillLength);
    // p is both the count of real ids and the position at which the first drawn token is fed back.
    const int p = static_cast<int>(prompt.size());
    const std::int64_t end = NeuTtsPrompt::special(*m.tokenizer, kEndToken);
    // Every id must fit the int32 inputs; a tokenizer with larger ids is refused.
    for (std::int64_t id : prompt)
        if (id < 0 || id > std::numeric_limits<std::int32_t>::max())
            throw NeuTtsPrompt::PromptError::invalidReference("prompt id " + std::to_string(id) +
                                                              " does not fit the model input");

    Result result;
    auto started = Clock::now();
    // The array has a fixed length; the first p entries are written and p goes along as input_len.
    // buildIds refuses prompts longer than prefillLength, which keeps the copy within bounds.
    MLMultiArray inputIds({1, dims_.prefillLength}, MLMultiArrayDataType::Int32);
    auto* ids = static_cast<std::int32_t*>(inputIds.dataPointer());
    for (int i = 0; i < p; ++i) ids[i] = static_cast<std::int32_t>(prompt[static_cast<std::size_t>(i)]);
    std::vector<float> logits;
    // An optional, so that the state can be made inside the block below and outlive the prefill
    // outputs.
    std::optional<ml::MLState> seeded;
    {
        // The prefill's key/value outputs (hundreds of MB at production size)
        // live only until the state holds them.
        const auto prefillOut = m.prefill.prediction(ml::MLDictionaryFeatureProvider(
            {{"input_ids", inputIds}, {"input_len", ChatterboxMLSupport::int32Scalar(p)}}));
        const auto logitsLast = prefillOut.multiArray("logits_last");
        const auto kvK = prefillOut.multiArray("kv_k");
        const auto kvV = prefillOut.multiArray("kv_v");
        if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
        // Taken before the state is made and seeded; the clock restarts after the block, so
        // seeding counts in neither prefillSeconds nor decodeSeconds.
        result.prefillSeconds = secondsSince(started);
        seeded.emplace(m.decode.makeState());
        seedState(*seeded, *kvK, *kvV);
        logits = floatBuffer(*logitsLast);
    }
    const ml::MLState& state = *seeded;

    started = Clock::now();
    SplitMix64 rng(seed);
    const MLMultiArray stepIds({1, 1}, MLMultiArrayDataType::Int32);
    const MLMultiArray curLen({1}, MLMultiArrayDataType::Int32);
    // Built once and reused for every step: the loop writes new values through the two arrays'
    // data pointers and relies on this provider seeing them.
    const ml::MLDictionaryFeatureProvider stepInput({{"input_ids", stepIds}, {"cur_len", curLen}});
    ml::MLDictionaryFeatureProvider stepOut;
    // An end id beyond int becomes -1, which no drawn token equals; the loop then stops only at
    // the context limit.
    const int endId = end <= std::numeric_limits<int>::max() ? static_cast<int>(end) : -1;
    std::vector<std::int64_t> generated;
    // Reads the current logits by reference, so they must be refreshed before each call. The end
    // token is barred for the first minNewTokens draws: if that were 2, sizes 0 and 1 bar it and
    // the third draw may end the speech.
    auto draw = [&](const std::string& source) {
        const bool barred = generated.size() < static_cast<std::size_t>(NC::minNewTokens);
        const int t = sampleTopK(logits, topK, temperature, barred ? std::optional<int>(endId) : std::nullopt, rng);
        if (t < 0) throw SynthesisError::missingOutput(source);
        generated.push_back(t);
        return t;
    };
    // With p = 100 and maxContext = 1000 the loop runs positions 100 to 997, so at most 898 steps
    // and 899 drawn tokens.
    int token = draw("logits_last");
    // The last drawn token is never fed back: the state has maxContext positions.
    for (int pos = p; token != endId && pos <= dims_.maxContext - 3; ++pos) {
        *static_cast<std::int32_t*>(stepIds.dataPointer()) = token;
        *static_cast<std::int32_t*>(curLen.dataPointer()) = pos;
        m.decode.predict(stepInput, state, {}, stepOut);
        logits = outputFloats(stepOut, "logits");
        token = draw("logits");
    }
    result.decodeSeconds = secondsSince(started);
    result.generatedTokenCount = static_cast<int>(generated.size());

    const std::vector<std::int64_t> codes = NeuTtsPrompt::extractCodes(*m.tokenizer, generated);
    // The end token is in generated but yields no code, so an immediate end or a run of other ids
    // leaves nothing to decode.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<int>(codes.size());
    started = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(started);
    return result;
}

}  // namespace zuruduve
