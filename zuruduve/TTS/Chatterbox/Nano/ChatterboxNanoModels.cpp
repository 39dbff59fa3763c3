/*
 * Turns a capacity into a list of bundle files, has the shared bundle loader fetch and open them,
 * and gathers the result in one immutable object. The tokenizer, tables and voice are read by a
 * callback handed to that loader, which leaves them in local variables that are moved into the
 * bundle afterwards. Validation runs inside the callback, and a synthesizer can run the same check
 * again for its own dimensions.
 */
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <algorithm>

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxBundleLoader.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

const AppLogger& ChatterboxNanoModels::logger() {
    static const AppLogger l("ChatterboxNanoModels");
    return l;
}

void ChatterboxNanoModels::validate(const ChatterboxTables::Nano& tables, const ChatterboxTables::Voice& voice,
                                    const ChatterboxConstants::Dims& dims) {
    const std::int64_t h = dims.hiddenSize;
    // Column counts must match the hidden size exactly because rows are copied whole into the
    // model input. Row counts may be larger than needed; 6563 speech rows cover ids up to 6562,
    // which includes the start and stop tokens.
    if (tables.textEmb.cols != h || tables.speechEmb.cols != h ||
        tables.textEmb.rows < ChatterboxNanoConstants::textVocabSize ||
        tables.speechEmb.rows < ChatterboxNanoConstants::outputVocabSize)
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    // The shipped voice fits the standard vocoder whatever the capacity.
    const std::int64_t maxFrames =
        std::min<std::int64_t>(dims.melFrameBucket, ChatterboxNanoOutputCapacity(ChatterboxNanoOutputCapacity::standard).melFrameBucket());
    // With a mel bucket of 2000 the limit is still min(2000, 1000) = 1000 frames; a smaller bucket
    // passed in dims lowers it.
    ChatterboxTables::validateVoice(voice, h, maxFrames);
}

std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                                       ChatterboxNanoOutputCapacity capacity,
                                                                       DownloadProgressHandler progressHandler,
                                                                       const std::optional<ChatterboxConstants::Dims>& dims) {
    namespace names = ModelNames::ChatterboxNano;
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    const ChatterboxConstants::Dims d = dims ? *dims : ChatterboxNanoConstants::dims(capacity);
    // The order of the four stage files matters: loaded.stages is read back by index below as
    // prefill, decode, flow and vocoder. Just the last two depend on the capacity.
    ChatterboxBundleLoader::Spec spec{Repo::chatterboxNano,
                                      {names::prefillFile, names::decodeFile,
                                       extended ? names::flowFileExtended : names::flowFile,
                                       extended ? names::vocoderFileExtended : names::vocoderFile},
                                      names::auxFiles(),
                                      extended ? std::optional<std::string>("extended") : std::nullopt,
                                      "Chatterbox Nano assets found in cache at ",
                                      "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026",
                                      "chatterbox-nano ",
                                      &logger()};
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    ChatterboxTables::Nano tables;
    ChatterboxTables::Voice voice;
    // Everything is built in locals and moved to the captured variables after both checks pass, so
    // a throw part-way leaves those variables untouched.
    auto loadAux = [&](const fs::path& repoDir) {
        auto tk = std::make_shared<const ChatterboxNanoTokenizer>(
            repoDir / names::vocabFile, repoDir / names::mergesFile, repoDir / names::addedTokensFile);
        const SafetensorsFile file(repoDir / names::tablesFile);
        ChatterboxTables::Nano t{file.table("text_emb"), file.table("speech_emb")};
        ChatterboxTables::Voice v = ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile);
        validate(t, v, d);
        // Token ids index the text embedding, so its real row count is the bound here, which may
        // exceed the required minimum.
        tk->validate(t.textEmb.rows);
        tokenizer = std::move(tk);
        tables = std::move(t);
        voice = std::move(v);
    };
    auto loaded = ChatterboxBundleLoader::load(spec, directory, std::move(progressHandler), loadAux);
    // Positional again, in the field order of the struct. The captured tokenizer, tables and voice
    // are filled by loadAux, so this must come after the load call.
    return std::make_shared<const ChatterboxNanoModels>(ChatterboxNanoModels{
        loaded.stages[0], loaded.stages[1], loaded.stages[2], loaded.stages[3], capacity, std::move(tokenizer), std::move(tables),
        std::move(voice), loaded.repoDir});
}

}  // namespace zuruduve
