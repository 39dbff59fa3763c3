/*
 * Turns a word into phoneme characters with an encoder-decoder model pair. phonemize() loads the
 * models through loaded_ on demand, encodes the tagged word's bytes as shifted ids, runs the
 * encoder once and lets the decoder extend a sequence step by step, then shifts the ids back into
 * bytes and splits them into characters. The encoder output and the attention mask are reused by
 * every decoder step.
 */
#include "zuruduve/TTS/G2P/MultilingualG2PModel.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/G2P/G2PDecoding.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace unicode = platform::system::unicode;

// Both models live in one object, so phonemize() holds a matching pair for the whole call through
// a single shared pointer.
struct MultilingualG2PModel::Loaded {
    ml::MLModel encoder;
    ml::MLModel decoder;
};

namespace {

constexpr const char* kEncoderFile = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* kDecoderFile = "MultilingualG2PDecoder.mlmodelc";

// Space separators and tab; line breaks are kept.
bool isBlankCharacter(const std::string& character) {
    for (const char32_t c : unicode::scalars(character))
        if (!unicode::isWhitespace(c)) return false;
    return true;
}

}  // namespace

fs::path MultilingualG2PModel::defaultDirectory() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

MultilingualG2PModel::MultilingualG2PModel(DirectoryProvider directory)
    : logger_("com.zuruduve.tts", "MultilingualG2PModel"), directory_(std::move(directory)) {}

MultilingualG2PModel::MultilingualG2PModel(const fs::path& directory)
    : MultilingualG2PModel(DirectoryProvider([directory] { return directory; })) {}

std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared() {
    return g2pdecoding::SharedInstance<MultilingualG2PModel>::get();
}

void MultilingualG2PModel::resetShared(std::shared_ptr<MultilingualG2PModel> instance) {
    g2pdecoding::SharedInstance<MultilingualG2PModel>::reset(std::move(instance));
}

bool MultilingualG2PModel::isLoaded() const { return loaded_.isLoaded(); }

// Resolves the directory at load time, not at construction. Both bundles are checked before either
// is loaded, so a missing decoder is reported without first loading the encoder.
std::shared_ptr<const MultilingualG2PModel::Loaded> MultilingualG2PModel::load() const {
    const fs::path folder = directory_();
    const fs::path encoderPath = folder / kEncoderFile;
    const fs::path decoderPath = folder / kDecoderFile;
    if (!g2pfiles::isPresent(encoderPath))
        throw MultilingualG2PError::modelLoadFailed(std::string(kEncoderFile) + " not found at " + encoderPath.string());
    if (!g2pfiles::isPresent(decoderPath))
        throw MultilingualG2PError::modelLoadFailed(std::string(kDecoderFile) + " not found at " + decoderPath.string());
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
    auto encoder = ml::MLModel::load(encoderPath, configuration);
    auto decoder = ml::MLModel::load(decoderPath, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
    return std::make_shared<const Loaded>(Loaded{std::move(encoder), std::move(decoder)});
}

void MultilingualG2PModel::ensureModelsAvailable() {
    loaded_.get([this] { return load(); });
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    const std::shared_ptr<const Loaded> m = loaded_.getOrNoneInCi(
        [this] { return load(); }, logger_, "Multilingual G2P unavailable in CI, returning nil for word: " + word);
    if (!m) return std::nullopt;

    const std::string prompt = multilingualg2planguage::prefix(language) + word;
    std::vector<std::int32_t> inputIds;
    inputIds.reserve(prompt.size());
    // Reading each byte as unsigned char keeps values above 127 positive: "é" is the bytes 195 and
    // 169 and becomes 198 and 172. The tag alone makes the prompt non-empty even for an empty
    // word.
    for (const unsigned char b : prompt) inputIds.push_back(static_cast<std::int32_t>(b) + byteOffset);
    const ml::MLMultiArray ids = g2pdecoding::int32Row(inputIds);
    // One 1 per input id: nothing is padded, so every position counts.
    const ml::MLMultiArray attentionMask = g2pdecoding::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));

    const ml::MLMultiArray hidden = g2pdecoding::predictOrThrow(
        [&] {
            return m->encoder
                .prediction(ml::MLDictionaryFeatureProvider({{"input_ids", ids}, {"attention_mask", attentionMask}}))
                .multiArray("last_hidden_state");
        },
        &MultilingualG2PError::encoderPredictionFailed);

    // The pad id doubles as the decoder's start token, giving the first step something to work on.
    std::vector<std::int32_t> sequence{padTokenId};
    g2pdecoding::decodeGreedily(
        sequence, maxDecodeSteps, eosTokenId,
        [&](const std::vector<std::int32_t>& soFar) {
            return m->decoder
                .prediction(ml::MLDictionaryFeatureProvider({
                    {"decoder_input_ids", g2pdecoding::int32Row(soFar)},
                    {"encoder_hidden_states", hidden},
                    {"encoder_attention_mask", attentionMask},
                }))
                .multiArray("logits");
        },
        &MultilingualG2PError::decoderPredictionFailed);

    std::string bytes;
    // Starts at 1 to skip the start token. Ids 0 to 2 become negative and are dropped, as is
    // anything above 258, so special ids add no bytes; id 100 becomes byte 97, "a".
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        const std::int32_t b = sequence[i] - byteOffset;
        if (b >= 0 && b <= 255) bytes.push_back(static_cast<char>(static_cast<unsigned char>(b)));
    }
    // A sequence stopped inside a multi-byte character is not valid UTF-8 and yields none for the
    // whole word, not a shortened result.
    if (bytes.empty() || !unicode::isValidUtf8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    // Output made of blanks alone gives an empty vector here, not none.
    for (auto& c : unicode::graphemes(bytes))
        if (!isBlankCharacter(c)) characters.push_back(std::move(c));
    return characters;
}

}  // namespace zuruduve
