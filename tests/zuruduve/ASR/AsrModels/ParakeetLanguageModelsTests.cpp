// A per-language Parakeet pack: configuration types, presence check,
// download and load through the fake hub, and the vocabulary reader.
#include <gtest/gtest.h>

#include "tests/zuruduve/ASR/AsrModels/AsrModelsFixture.hpp"
#include "zuruduve/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

using namespace zuruduve;
using asrmodelstest::AsrHubTest;
using asrmodelstest::PublishOptions;
using testsupport::readFile;
using testsupport::SyntheticParakeet;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// A pack laid out like the Japanese generation's repository.
struct Japanese {
    // The vocabulary loaded below holds 3072 tokens, so the blank id equals the token count.
    static constexpr int blankId = 3072;
    static constexpr Repo repo = Repo::parakeetJa;
    static inline const std::string displayName = "Japanese";
    static inline const std::string loggerCategory = "JapaneseModels";
    static inline const std::string preprocessorFileName = "Preprocessor.mlmodelc";
    static inline const std::string encoderFileName = "Encoder.mlmodelc";
    static inline const std::string decoderFileName = "Decoderv2.mlmodelc";
    static inline const std::string vocabularyFileName = "vocab.json";
    // An empty optional means the pack has no joint: modelsExist then does not ask for one and the
    // loaded set's joint stays empty. A value here makes that file compulsory.
    static inline const std::optional<std::string> jointFileName = "Jointerv2.mlmodelc";
    static constexpr bool hasEncoderVariants = false;
    static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
};

// The same with an int8 and a full-precision encoder.
struct JapaneseVariants : Japanese {
    // A static member declared again here hides the base's, and the rest is inherited. The
    // repository and the other file names stay those of Japanese, so both packs share one cache
    // folder.
    static inline const std::string displayName = "Japanese (variants)";
    static constexpr bool hasEncoderVariants = true;
    static inline const std::optional<std::string> fp32EncoderFileName = "EncoderFp32.mlmodelc";
};

// Variants announced, no full-precision file named, no joint.
struct NoJoint : Japanese {
    // fp32EncoderFileName is still the base's nullopt although variants are announced, so asking
    // for full precision has to fall back to Encoder.mlmodelc. The vocabulary name also differs
    // from the vocab.json that the hub publishes.
    static inline const std::string displayName = "No joint";
    static inline const std::optional<std::string> jointFileName = std::nullopt;
    static constexpr bool hasEncoderVariants = true;
    static inline const std::string vocabularyFileName = "tokens.json";
};

// Both checks run at compile time: a pack type that lacks a required member stops the build, and
// int shows that the concept does reject something.
static_assert(ParakeetLanguageModelConfig<Japanese>);
static_assert(!ParakeetLanguageModelConfig<int>);

constexpr AsrModelVersion ja = AsrModelVersion::tdtJa;

struct LanguagePack : AsrHubTest {
    fs::path folder() const { return models / "parakeet-ja"; }

    // The Japanese synthetic set, and its encoder once more as the
    // full-precision file.
    void publishWithVariants() {
        // The two publishes add up: the second adds the renamed encoder while the first one's
        // Encoder.mlmodelc stays available. EncoderVariants needs both when it downloads the pair.
        publish(ja);
        PublishOptions fp32;
        fp32.renames = {{"Encoder.mlmodelc", "EncoderFp32.mlmodelc"}};
        publish(ja, fp32);
    }

    // Lays out names only: a .json name becomes a file holding an empty array, any other name an
    // empty directory. The size test comes first because size() - 5 is unsigned: for "abc" it
    // would wrap round to a huge position and substr would throw.
    static void lay(const fs::path& folder, std::initializer_list<std::string> names) {
        for (const auto& n : names) {
            if (n.size() > 5 && n.substr(n.size() - 5) == ".json") writeFile(folder / n, "[]");
            else fs::create_directories(folder / n);
        }
    }

    // The loaded pack decodes the planted words when handed to the recogniser.
    template <class Set>
    static std::string transcribe(const Set& set) {
        // The joint is dereferenced unchecked, so the set must come from a pack that names one; a
        // NoJoint set must not be passed here.
        AsrModels asr(set.encoder, set.preprocessor, set.decoder, *set.joint, std::nullopt, set.configuration,
                      set.vocabulary, ja);
        AsrManager manager(ASRConfig::defaultConfig(), std::move(asr));
        TdtDecoderState state(ja.decoderLayers());
        return manager.transcribe(SyntheticParakeet::audio(asrmodelstest::helloWorld(), 16000, ja), state).text;
    }
};

// ---- presence --------------------------------------------------------------------

TEST_F(LanguagePack, ModelsExistTakesEitherEncoderVariant) {
    // The steps build on one folder, each lay adding to what is already there. The order matters,
    // since each expectation differs from an earlier one by a file or two.
    const fs::path f = tmp / "pack";
    lay(f, {"Preprocessor.mlmodelc", "Decoderv2.mlmodelc", "Encoder.mlmodelc"});
    EXPECT_FALSE(ParakeetLanguageModels<NoJoint>::modelsExist(f)) << "no vocabulary";
    lay(f, {"tokens.json"});
    EXPECT_TRUE(ParakeetLanguageModels<NoJoint>::modelsExist(f));

    // The full-precision encoder alone will do where the pack names one.
    lay(f, {"vocab.json", "Jointerv2.mlmodelc"});
    // With the int8 encoder gone and no full-precision one laid yet, neither pack is complete.
    // Adding EncoderFp32.mlmodelc then satisfies only the pack that names it.
    fs::remove_all(f / "Encoder.mlmodelc");
    EXPECT_FALSE(ParakeetLanguageModels<Japanese>::modelsExist(f));
    EXPECT_FALSE(ParakeetLanguageModels<JapaneseVariants>::modelsExist(f));
    lay(f, {"EncoderFp32.mlmodelc"});
    EXPECT_TRUE(ParakeetLanguageModels<JapaneseVariants>::modelsExist(f));
    EXPECT_FALSE(ParakeetLanguageModels<Japanese>::modelsExist(f));

    // A pack with a joint needs it.
    lay(f, {"Encoder.mlmodelc"});
    EXPECT_TRUE(ParakeetLanguageModels<Japanese>::modelsExist(f));
    fs::remove_all(f / "Jointerv2.mlmodelc");
    // Every other file is in place by now, including both encoders, so the missing joint alone
    // makes both answers false.
    EXPECT_FALSE(ParakeetLanguageModels<Japanese>::modelsExist(f));
    EXPECT_FALSE(ParakeetLanguageModels<JapaneseVariants>::modelsExist(f));
}

TEST_F(LanguagePack, DownloadOfACompleteFolderTouchesNothing) {
    // Empty model folders: loading any of them would fail.
    lay(folder(), {"Preprocessor.mlmodelc", "Decoderv2.mlmodelc", "Encoder.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"});
    EXPECT_EQ(ParakeetLanguageModels<Japanese>::download(folder()), folder());
    EXPECT_TRUE(logs.contains("Preparing Japanese models at: " + folder().string(), "JapaneseModels"));
    EXPECT_TRUE(logs.contains("Japanese models already present at: " + folder().string(), "JapaneseModels"));
    // No request at all, not even a file listing, may reach the hub when the presence check
    // passes.
    EXPECT_TRUE(hub.requests().empty());
}

// ---- download and load -------------------------------------------------------------

TEST_F(LanguagePack, HubToLoadedPackToText) {
    publish(ja);
    hubtest::ProgressLog progress;
    auto set = ParakeetLanguageModels<Japanese>::downloadAndLoad(folder(), true, std::nullopt, progress.handler());
    EXPECT_EQ(set.blankId, 3072);
    EXPECT_EQ(set.vocabulary.size(), 3072u);
    ASSERT_TRUE(set.joint.has_value());
    EXPECT_EQ(set.configuration.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(set.encoder.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logs.contains("Successfully downloaded Japanese models"));
    EXPECT_TRUE(logs.contains("Loading Japanese models from: " + folder().string()));
    // The flag passed above is true, yet the label is "default" because Japanese has no encoder
    // variants. JapaneseVariants logs "int8" or "fp32" instead.
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (default), decoder, and joint"));
    EXPECT_TRUE(logs.contains("Loaded Japanese vocabulary with 3072 tokens from " + (folder() / "vocab.json").string()));
    EXPECT_TRUE(logs.contains("Successfully loaded Japanese models with 3072 tokens"));
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(transcribe(set), "hello world");

    // Present now: a second round asks the hub for nothing.
    hub.clearRequests();
    // The request list was cleared just before; otherwise the requests of the first download would
    // still be there and the check below would fail.
    ParakeetLanguageModels<Japanese>::downloadAndLoad(folder());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LanguagePack, EncoderVariants) {
    publishWithVariants();
    using Pack = ParakeetLanguageModels<JapaneseVariants>;

    // Plain download: the chosen encoder only.
    Pack::download(folder(), false);
    EXPECT_TRUE(fs::exists(folder() / "EncoderFp32.mlmodelc"));
    // This text is no part of "Compiled model EncoderFp32.mlmodelc", so the encoder that was
    // downloaded cannot trip the check.
    EXPECT_FALSE(logs.contains("Compiled model Encoder.mlmodelc"));
    auto fp32 = Pack::load(folder(), false);
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
    EXPECT_EQ(transcribe(fp32), "hello world");

    // Both encoders on request, forced afresh.
    logs.clear();
    // The folder already holds a complete full-precision set, which would satisfy the presence
    // check. Only the forced call does the work again, and as the log was cleared, both compile
    // messages belong to it.
    Pack::download(folder(), true, true, true);
    EXPECT_TRUE(logs.contains("Compiled model Encoder.mlmodelc"));
    EXPECT_TRUE(logs.contains("Compiled model EncoderFp32.mlmodelc"));
    auto int8 = Pack::load(folder(), true);
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (int8), decoder, and joint"));
}

TEST_F(LanguagePack, WithoutAFullPrecisionFileTheInt8EncoderServesAsFp32) {
    publish(ja);
    // The pack's vocabulary file name differs from the repository's.
    fs::create_directories(folder());
    // The hub offers only vocab.json, so the file under the pack's own name is put there by hand
    // before loading. The models are not in the folder yet: load fetches them itself, as the
    // compile message below shows.
    writeFile(folder() / "tokens.json", readFile(asrmodelstest::stagedSet(ja) / "vocab.json"));
    auto set = ParakeetLanguageModels<NoJoint>::load(folder(), false);
    EXPECT_FALSE(set.joint.has_value());
    EXPECT_TRUE(logs.contains("Compiled model Encoder.mlmodelc"));
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (fp32), decoder"));
    // The expected text above is also the beginning of the message for a pack with a joint, so
    // this check is what tells the two apart.
    EXPECT_FALSE(logs.contains(", and joint"));
    EXPECT_EQ(set.vocabulary.size(), 3072u);
}

TEST_F(LanguagePack, DownloadAndLoadWithoutAFolderUsesTheDefaultOne) {
    publish(ja);
    const fs::path expected = tmp / "data" / "Zuruduve" / "Models" / "parakeet-ja";
    // The directory follows from the repository, which JapaneseVariants inherits, so the path
    // worked out for one pack holds for the other loaded next.
    EXPECT_EQ(ParakeetLanguageModels<Japanese>::defaultCacheDirectory(), expected);
    auto set = ParakeetLanguageModels<JapaneseVariants>::downloadAndLoad();
    EXPECT_TRUE(fs::exists(expected / "Encoder.mlmodelc"));
    // Never both encoders, never forced.
    EXPECT_FALSE(fs::exists(expected / "EncoderFp32.mlmodelc"));
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (int8), decoder, and joint"));
    EXPECT_EQ(ParakeetLanguageModels<Japanese>::defaultConfiguration().computeUnits,
              ml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(LanguagePack, MissingVocabularyIsNamedVocabJson) {
    publish(ja, PublishOptions{"main", false, {}});
    try {
        ParakeetLanguageModels<NoJoint>::downloadAndLoad(folder());
        // FAIL records the failure and returns from the test, so it never reaches the catch below
        // as an exception.
        FAIL() << "nothing thrown";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        // The detail is the fixed name vocab.json even though this pack calls its file
        // tokens.json; only the location carries the pack's own name.
        EXPECT_EQ(e.detail(), "vocab.json");
        EXPECT_EQ(e.location(), folder() / "tokens.json");
    }
}

// ---- vocabulary ---------------------------------------------------------------------

TEST_F(LanguagePack, VocabularyShapes) {
    // The compile-time configuration becomes an ordinary object here, whose reader takes a folder
    // and finds tokens.json in it.
    const auto pack = ParakeetLanguagePack::of<NoJoint>();
    const fs::path f = tmp / "vocab";
    using V = zuruduve::TokenVocabulary;
    struct Row {
        const char* json;
        std::optional<V> expected;  // none: rejected
    };
    // An array numbers its strings from 0. In an object, a key counts only if all of it is an
    // integer that fits: "+4" gives 4 and "-2" gives -2, while "z", "4.0", " 5" and the
    // overflowing key are skipped without an error. A value that is not a string rejects the whole
    // file.
    const Row rows[] = {
        {R"(["\u2581a", "b"])", V{{0, "\u2581a"}, {1, "b"}}},
        {R"({"3": "x", "+4": "y", "z": "w", "-2": "n", "4.0": "f", " 5": "s", "99999999999999999999": "big"})",
         V{{3, "x"}, {4, "y"}, {-2, "n"}}},
        {"[]", V{}},
        {"{}", V{}},
        {"[1, 2]", std::nullopt},
        {R"({"1": 2})", std::nullopt},
        {R"("text")", std::nullopt},
        {"[\"a\", ", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        writeFile(f / "tokens.json", r.json);
        logs.clear();
        // This asks whether a result is expected, not whether it has entries: "[]" and "{}" are
        // accepted as empty vocabularies and take this branch.
        if (r.expected) {
            EXPECT_EQ(pack.loadVocabulary(f), *r.expected);
            // The count is of tokens kept, not of keys read: the object with seven keys reports 3.
            EXPECT_TRUE(logs.contains("Loaded No joint vocabulary with " + std::to_string(r.expected->size()) +
                                      " tokens from " + (f / "tokens.json").string()));
        } else {
            try {
                pack.loadVocabulary(f);
                // Unlike FAIL, this does not leave the function, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const AsrModelsError& e) {
                EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
                // Broken JSON and valid JSON of the wrong shape give the same message, which says
                // vocab.json whatever the pack's file is called.
                EXPECT_STREQ(e.what(),
                             "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
            }
        }
    }
}

}  // namespace
