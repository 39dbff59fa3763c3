/*
 * Turns a word into phoneme strings with an encoder and a decoder model. The first call that needs
 * them makes load() read the vocabulary and both models into one Loaded object, which later calls
 * share as const. phonemize maps the word's characters to ids, runs the encoder once, lets the
 * decoder extend a sequence id by id, and maps that sequence back to phonemes. The directory is
 * asked for only when loading starts.
 */
#include "zuruduve/TTS/G2P/G2PModel.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/ml/MLModel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/G2P/G2PDecoding.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using G2PError = G2PModel::G2PModelError;

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(std::string detail) {
    // The message is built before detail is moved into the error, since the move may leave it
    // empty.
    std::string text = "Failed to load G2P g2p_vocab.json: " + detail;
    return G2PModelError(Kind::vocabLoadFailed, std::move(detail), std::move(text));
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(std::string detail) {
    std::string text = "Failed to load G2P CoreML model: " + detail;
    return G2PModelError(Kind::modelLoadFailed, std::move(detail), std::move(text));
}

// Takes no arguments so that its address can serve as the error factory of predictOrThrow.
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return G2PModelError(Kind::encoderPredictionFailed, {}, "G2P encoder prediction failed.");
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return G2PModelError(Kind::decoderPredictionFailed, {}, "G2P decoder prediction failed.");
}

// The vocabulary and models of one successful load. The ids set here stay in force when the
// vocabulary file gives no usable value. The models are optional because the object exists before
// they are loaded.
struct G2PModel::Loaded {
    platform::system::KeyedStringMap<std::int32_t> graphemeToId;
    std::unordered_map<std::int64_t, std::string, platform::system::KeyedHash> idToPhoneme;
    std::int32_t bosTokenId = 1;
    std::int32_t eosTokenId = 2;
    std::int32_t unkTokenId = 3;
    std::optional<ml::MLModel> encoder;
    std::optional<ml::MLModel> decoder;
};

namespace {

constexpr const char* kVocabFile = "g2p_vocab.json";
constexpr const char* kEncoderFile = "G2PEncoder.mlmodelc";
constexpr const char* kDecoderFile = "G2PDecoder.mlmodelc";

// A JSON number with an integral value that fits a 32-bit id.
std::optional<std::int32_t> int32Of(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            // Read as unsigned so that a value above the signed 64-bit range is rejected instead
            // of wrapping to a negative one.
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
            return static_cast<std::int32_t>(u);
        }
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Accepts 3.0 as 3 and refuses 3.5; NaN fails the first test because it is unequal to
        // itself. The range is tested before the cast, which would be undefined for a value that
        // does not fit.
        if (std::trunc(d) != d || d < std::numeric_limits<std::int32_t>::min() ||
            d > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(d);
    }
    return std::nullopt;
}

// Characters compare under canonical equivalence: "é" precomposed or not.
std::string characterKey(const std::string& character) {
    // ASCII text is already in composed form, so it skips normalisation. Storing and looking up
    // graphemes must both use this key, or accented letters would miss.
    return ttstext::isAscii(character) ? character : platform::system::unicode::nfc(character);
}

}  // namespace

fs::path G2PModel::defaultDirectory() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

G2PModel::G2PModel(DirectoryProvider directory)
    : logger_("com.zuruduve.tts", "G2PModel"), directory_(std::move(directory)) {}

// The lambda holds its own copy of the path, so the caller's may go away before loading starts.
G2PModel::G2PModel(const fs::path& directory) : G2PModel(DirectoryProvider([directory] { return directory; })) {}

std::shared_ptr<G2PModel> G2PModel::shared() { return g2pdecoding::SharedInstance<G2PModel>::get(); }

// Passing null makes the next shared() create a new instance; holders of the earlier one keep it
// alive through their pointers.
void G2PModel::resetShared(std::shared_ptr<G2PModel> instance) {
    g2pdecoding::SharedInstance<G2PModel>::reset(std::move(instance));
}

bool G2PModel::isLoaded() const { return loaded_.isLoaded(); }

// Builds a complete Loaded or throws, so a failure leaves nothing stored and a later call tries
// again. Errors from reading or parsing the vocabulary pass through with their own types.
std::shared_ptr<const G2PModel::Loaded> G2PModel::load() const {
    const fs::path folder = directory_();
    const fs::path vocabPath = folder / kVocabFile;
    if (!g2pfiles::isPresent(vocabPath)) throw G2PError::vocabLoadFailed("g2p_vocab.json not found at " + vocabPath.string());
    const nlohmann::json vocab = platform::system::JsonReader::parse(g2pfiles::readFile(vocabPath));

    auto loaded = std::make_shared<Loaded>();
    const auto invalid = [] { return G2PError::vocabLoadFailed("invalid JSON structure"); };
    if (!vocab.is_object()) throw invalid();
    const auto g2i = vocab.find("grapheme_to_id");
    const auto i2p = vocab.find("id_to_phoneme");
    if (g2i == vocab.end() || !g2i->is_object() || i2p == vocab.end() || !i2p->is_object()) throw invalid();
    for (const auto& [key, value] : g2i->items()) {
        const auto id = int32Of(value);
        // The id is checked before the key's length, so a bad id fails the load even under a key
        // that would be ignored.
        if (!id) throw invalid();
        // Only single characters enter; other keys are ignored.
        if (platform::system::unicode::graphemeCount(key) == 1) loaded->graphemeToId[characterKey(key)] = *id;
    }
    for (const auto& [key, value] : i2p->items()) {
        if (!value.is_string()) throw invalid();
        // A key that does not parse as a whole number is skipped, whereas a value that is not a
        // string fails the load.
        if (const auto id = ttstext::parseWholeNumber(key)) loaded->idToPhoneme[*id] = value.get<std::string>();
    }
    const auto special = [&](const char* key, std::int32_t& field) {
        const auto it = vocab.find(key);
        if (it == vocab.end()) return;
        // An absent key or a value outside the 32-bit integers leaves the default in place.
        if (const auto id = int32Of(*it)) field = *id;
    };
    special("bos_token_id", loaded->bosTokenId);
    special("eos_token_id", loaded->eosTokenId);
    special("unk_token_id", loaded->unkTokenId);
    logger_.info("Loaded G2P vocab (" + std::to_string(loaded->graphemeToId.size()) + " graphemes, " +
                 std::to_string(loaded->idToPhoneme.size()) + " phonemes)");

    const fs::path encoderPath = folder / kEncoderFile;
    const fs::path decoderPath = folder / kDecoderFile;
    if (!g2pfiles::isPresent(encoderPath))
        throw G2PError::modelLoadFailed(std::string(kEncoderFile) + " not found at " + encoderPath.string());
    if (!g2pfiles::isPresent(decoderPath))
        throw G2PError::modelLoadFailed(std::string(kDecoderFile) + " not found at " + decoderPath.string());
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
    loaded->encoder = ml::MLModel::load(encoderPath, configuration);
    loaded->decoder = ml::MLModel::load(decoderPath, configuration);
    logger_.info("Loaded G2P CoreML models");
    return loaded;
}

// Unlike phonemize, this reports a failed load as an error even when CI is set. Once the models
// are loaded it does nothing.
void G2PModel::ensureModelsAvailable() {
    loaded_.get([this] { return load(); });
}

// Gives none when loading failed under CI or when decoding produced no known phoneme; failed
// predictions throw.
std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    const std::shared_ptr<const Loaded> m =
        loaded_.getOrNoneInCi([this] { return load(); }, logger_, "G2P unavailable in CI, returning nil for word: " + word);
    if (!m) return std::nullopt;

    std::vector<std::int32_t> inputIds{m->bosTokenId};
    // Walks whole graphemes, so a letter with a combining accent takes one id. If c, a and t had
    // ids 5, 6 and 7, "cat" would become 1, 5, 6, 7, 2 with the default start and end ids.
    for (const auto& character : platform::system::unicode::graphemes(word)) {
        const auto it = m->graphemeToId.find(characterKey(character));
        inputIds.push_back(it == m->graphemeToId.end() ? m->unkTokenId : it->second);
    }
    inputIds.push_back(m->eosTokenId);

    // The encoder's result depends only on the word, so it is computed once and passed to every
    // decoder step.
    const ml::MLMultiArray hidden = g2pdecoding::predictOrThrow(
        [&] {
            return m->encoder
                ->prediction(ml::MLDictionaryFeatureProvider({{"input_ids", g2pdecoding::int32Row(inputIds)}}))
                .multiArray("encoder_hidden_states");
        },
        &G2PError::encoderPredictionFailed);

    // Starting with the start id gives the first decoder run an input of length one.
    std::vector<std::int32_t> sequence{m->bosTokenId};
    // Each step runs the decoder over the whole sequence so far, so positions and mask are rebuilt
    // for the new length. The end id stops the loop without being appended.
    g2pdecoding::decodeGreedily(
        sequence, maxDecodeSteps, m->eosTokenId,
        [&](const std::vector<std::int32_t>& soFar) {
            const auto n = static_cast<std::int64_t>(soFar.size());
            ml::MLMultiArray positions({1, n}, ml::MLMultiArrayDataType::Int32);
            auto* pos = static_cast<std::int32_t*>(positions.dataPointer());
            // Positions count from 2: three ids get 2, 3 and 4.
            for (std::int64_t i = 0; i < n; ++i) pos[i] = static_cast<std::int32_t>(i + 2);
            ml::MLMultiArray mask({1, n, n}, ml::MLMultiArrayDataType::Float32);
            auto* mk = static_cast<float*>(mask.dataPointer());
            // Row i marks the positions after i, keeping each one from attending to later ids. For
            // n = 3 the cells written are 1, 2 and 5.
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = i + 1; j < n; ++j) mk[i * n + j] = -10000.0f;
            return m->decoder
                ->prediction(ml::MLDictionaryFeatureProvider({
                    {"decoder_input_ids", g2pdecoding::int32Row(soFar)},
                    {"encoder_hidden_states", hidden},
                    {"position_ids", positions},
                    {"causal_mask", mask},
                }))
                .multiArray("logits");
        },
        &G2PError::decoderPredictionFailed);

    std::vector<std::string> phonemes;
    for (const std::int32_t id : sequence) {
        // Removes the start id placed at the front along with any special id the decoder chose.
        if (id == 0 || id == m->bosTokenId || id == m->eosTokenId || id == m->unkTokenId) continue;
        const auto it = m->idToPhoneme.find(id);
        // An id without a phoneme entry is dropped silently.
        if (it != m->idToPhoneme.end()) phonemes.push_back(it->second);
    }
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace zuruduve
