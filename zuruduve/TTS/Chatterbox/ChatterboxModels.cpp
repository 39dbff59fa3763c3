/*
 * Assembles the multilingual bundle by giving the shared loader a description of the files and a
 * callback that reads the tokenizer, tables and voice. The callback fills variables held by load,
 * and once the loader returns, these and the four stage models are moved or copied into one shared
 * constant object.
 */
#include "zuruduve/TTS/Chatterbox/ChatterboxModels.hpp"

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxBundleLoader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

const AppLogger& ChatterboxModels::logger() {
    static const AppLogger l("ChatterboxModels");
    return l;
}

std::shared_ptr<const ChatterboxModels> ChatterboxModels::load(const std::optional<fs::path>& directory,
                                                               DownloadProgressHandler progressHandler,
                                                               const ChatterboxConstants::Dims& dims) {
    namespace names = ModelNames::Chatterbox;
    // The loader keeps the stage order given here, and the indexes in the return statement depend
    // on it.
    ChatterboxBundleLoader::Spec spec{Repo::chatterbox,
                                      {names::prefillFile, names::decodeFile, names::flowFile, names::vocoderFile},
                                      names::auxFiles(),
                                      std::nullopt,
                                      "Chatterbox assets found in cache at ",
                                      "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026",
                                      "chatterbox ",
                                      &logger()};
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    ChatterboxTables tables;
    ChatterboxTables::Voice voice;
    // May run twice, the second time on freshly fetched files. Everything is built and checked in
    // locals, so a failed first run leaves the outer variables untouched.
    auto loadAux = [&](const fs::path& repoDir) {
        auto t = std::make_shared<const ChatterboxTokenizer>(repoDir / names::tokenizerFile);
        ChatterboxTables tb = ChatterboxTables::load(repoDir / names::tablesFile);
        ChatterboxTables::Voice v = ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile);
        ChatterboxTables::validate(tb, v, dims);
        // The tokenizer is checked against the row count of the text embedding table, so the
        // tables must be loaded first and not yet moved from.
        t->validate(tb.textEmb.rows);
        tokenizer = std::move(t);
        tables = std::move(tb);
        voice = std::move(v);
    };
    auto loaded = ChatterboxBundleLoader::load(spec, directory, std::move(progressHandler), loadAux);
    // Values follow the field order of ChatterboxModels: prefill, decode, flow, vocoder, then the
    // auxiliary data.
    return std::make_shared<const ChatterboxModels>(ChatterboxModels{
        loaded.stages[0], loaded.stages[1], loaded.stages[2], loaded.stages[3], std::move(tokenizer),
        std::move(tables), std::move(voice), loaded.repoDir});
}

}  // namespace zuruduve
