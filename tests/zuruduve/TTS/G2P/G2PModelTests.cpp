// The English G2P model: vocabulary loading, greedy decoding on tiny real
// models, step limit, special ids, failures and the CI exception.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/ml/MLModelError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"

using namespace zuruduve;
using testsupport::G2PVocabulary;
using Tokens = std::optional<std::vector<std::string>>;
using Kind = G2PModel::G2PModelError::Kind;
namespace fs = std::filesystem;

namespace {

// Runs the G2P model on small real encoder and decoder programs, written to a temporary folder
// along with a vocabulary. The encoder turns the word into ids and then states, the decoder gives
// one row of scores per step, and the best id is looked up as a phoneme until the end id or the
// step limit. Tests write their files before the first call that loads, since constructing a model
// reads nothing. Predictable decoders (copying, scripted, counting, probing) make each expected
// list computable by hand.
constexpr int kDepth = 40;

// A letter and its phoneme share an id, so a decoder that copies its input spells the
// pronunciation: "cat" is 10, 11, 12 and comes back as k, æ, t. The ids stay clear of the default
// special ones, bos 1, eos 2 and unk 3.
G2PVocabulary catVocabulary() {
    G2PVocabulary v;
    v.graphemeToId = {{"c", 10}, {"a", 11}, {"t", 12}, {"é", 13}};
    v.idToPhoneme = {{10, "k"}, {11, "æ"}, {12, "t"}, {13, "e"}};
    return v;
}

// Gives each test its own folder, so that files and half-written bundles never carry over. The
// helpers only write files, which lets a test replace one between two loads.
class G2PModelTest : public ::testing::Test {
protected:
    testsupport::TempDirectory dir;
    // Removes CI for the length of the test. With it set, phonemize answers a missing file with no
    // list, and the tests that expect an error would fail on a build server.
    testsupport::ScopedEnvironment env{"CI", std::nullopt};

    fs::path encoder() const { return dir / "G2PEncoder.mlmodelc"; }
    fs::path decoder() const { return dir / "G2PDecoder.mlmodelc"; }
    void vocabulary(const G2PVocabulary& v) const { testsupport::writeG2PVocabulary(dir / "g2p_vocab.json", v); }
    void vocabularyJson(const std::string& text) const { testsupport::writeFile(dir / "g2p_vocab.json", text); }
    void copyModels(int depth = kDepth) const {
        testsupport::writeG2PCopyEncoder(encoder(), depth);
        testsupport::writeG2PCopyDecoder(decoder());
    }
    // A script decoder emitting one-hot rows for the ids, in order.
    void scriptModels(const std::vector<int>& ids, int depth = kDepth) const {
        std::vector<std::vector<float>> rows;
        for (int id : ids) {
            std::vector<float> r(static_cast<std::size_t>(depth), 0.0f);
            r[static_cast<std::size_t>(id)] = 1.0f;
            rows.push_back(r);
        }
        // The script does not depend on the word, but the loader insists on both bundles, so an
        // encoder is written too.
        testsupport::writeG2PCopyEncoder(encoder(), depth);
        testsupport::writeG2PScriptDecoder(decoder(), rows);
    }
};

// Turns the expected throw into a value to compare. Errors of other types pass through to the
// test. The closing return only satisfies the signature: by then ADD_FAILURE has already failed
// the test, whatever kind the caller hoped for.
Kind kindOf(G2PModel& model, const std::string& word) {
    try {
        model.phonemize(word);
    } catch (const G2PModel::G2PModelError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no G2PModelError";
    return Kind::decoderPredictionFailed;
}

}  // namespace

TEST_F(G2PModelTest, CopyModelDecodesAWord) {
    vocabulary(catVocabulary());
    copyModels();
    // Must exist before the first phonemize, because that call does the loading and writes both
    // log lines.
    testsupport::LogCapture log;
    G2PModel model(dir.path());
    EXPECT_FALSE(model.isLoaded());
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ", "t"}}));
    EXPECT_TRUE(model.isLoaded());
    EXPECT_EQ(model.phonemize("tac"), (Tokens{{"t", "æ", "k"}}));
    EXPECT_TRUE(log.contains("Loaded G2P vocab (4 graphemes, 4 phonemes)", "G2PModel"));
    EXPECT_TRUE(log.contains("Loaded G2P CoreML models", "G2PModel"));
    for (const auto& e : log.entries())
        if (e.category == "G2PModel") {
            EXPECT_EQ(e.subsystem, "com.zuruduve.tts");
        }
}

// The decomposed spelling has to count as one character equal to the precomposed key, id 13. Taken
// as separate code points, "e" and the accent would both be unknown and dropped, leaving only "k".
TEST_F(G2PModelTest, CharactersCompareUnderCanonicalEquivalence) {
    vocabulary(catVocabulary());  // "é" precomposed
    copyModels();
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("c\u00e9"), (Tokens{{"k", "e"}}));
    EXPECT_EQ(model.phonemize("ce\u0301"), (Tokens{{"k", "e"}}));
}

TEST_F(G2PModelTest, EncoderSeesBosOneIdPerCharacterAndEos) {
    // The encoder shifts every id by 10 and the decoder copies from position
    // 0, so the output spells the encoder's input: bos 1 -> 11, unk 3 -> 13,
    // eos 2 -> 12; then zero rows (id 0) until the step limit.
    G2PVocabulary v = catVocabulary();
    // Replaces the phoneme table with one for shifted ids: c is 10 and appears as 20, a is 11 and
    // appears as 21. For "xyz" the encoder input 1, 3, 3, 3, 2 becomes 11, 13, 13, 13, 12, which
    // reads B U U U E. The shifted eos is 12, so it does not end decoding.
    v.idToPhoneme = {{11, "B"}, {12, "E"}, {13, "U"}, {20, "c"}, {21, "a"}};
    vocabulary(v);
    testsupport::writeG2PCopyEncoder(encoder(), kDepth, 10);
    testsupport::writeG2PCopyDecoder(decoder(), 0);
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("xyz"), (Tokens{{"B", "U", "U", "U", "E"}}));
    EXPECT_EQ(model.phonemize("ca"), (Tokens{{"B", "c", "a", "E"}}));
    // Case is not folded: "C" is not in the vocabulary.
    EXPECT_EQ(model.phonemize("Ca"), (Tokens{{"B", "U", "a", "E"}}));
}

// Keys that are not exactly one character are left out, and so the log counts 0 graphemes. "ab" is
// then two unknowns, 1, 3, 3, 2, seen as 11, 13, 13, 12. Had the pair been matched as a unit, its
// id 20 would have shifted to 30 and shown up as "x".
TEST_F(G2PModelTest, MultiCharacterGraphemeKeysAreIgnored) {
    G2PVocabulary v;
    v.graphemeToId = {{"ab", 20}, {"", 21}};
    v.idToPhoneme = {{11, "B"}, {12, "E"}, {13, "U"}, {30, "x"}};
    vocabulary(v);
    testsupport::writeG2PCopyEncoder(encoder(), kDepth, 10);
    testsupport::writeG2PCopyDecoder(decoder(), 0);
    testsupport::LogCapture log;
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("ab"), (Tokens{{"B", "U", "U", "E"}}));
    EXPECT_TRUE(log.contains("Loaded G2P vocab (0 graphemes, 4 phonemes)"));
}

// The end id is tested before anything is collected, so the 10 and 11 scripted behind it are never
// reached.
TEST_F(G2PModelTest, EndIdFirstGivesNoList) {
    vocabulary(catVocabulary());
    scriptModels({2, 10, 11});
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), std::nullopt);
}

TEST_F(G2PModelTest, NoPhonemeAtAllGivesNoListNotAnEmptyOne) {
    vocabulary(catVocabulary());
    // Three steps yield ids without a phoneme and the fourth ends the word. The empty result is
    // turned into nullopt, so a caller need only check for a missing list.
    scriptModels({0, 1, 3, 2});
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), std::nullopt);
}

TEST_F(G2PModelTest, SpecialAndUnmappedIdsAreDropped) {
    vocabulary(catVocabulary());
    // 0, bos, unk and 30 (no phoneme) vanish; the end id stops decoding.
    scriptModels({0, 10, 1, 3, 30, 11, 2, 12});
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ"}}));
}

TEST_F(G2PModelTest, DecodingStopsAfterSixtyFourIds) {
    // The decoder feeds back: each step emits the last id plus 2, starting
    // from bos 1: 3 (unk, dropped), 5, 7, ... 129 and never the end id 2.
    G2PVocabulary v = catVocabulary();
    // The names run past 129 on purpose: a 65th step would emit 131, which has a phoneme and would
    // lengthen the list.
    for (int id = 5; id <= 140; id += 2) v.idToPhoneme[id] = "p" + std::to_string(id);
    vocabulary(v);
    testsupport::writeG2PCopyEncoder(encoder(), kDepth);
    testsupport::writeG2PCounterDecoder(decoder(), 150, 2);
    G2PModel model(dir.path());
    const auto out = model.phonemize("cat");
    ASSERT_TRUE(out);
    // Step n emits 2n + 1, so the 64th gives 129. The first id, 3, is dropped as unk, which leaves
    // 63 phonemes.
    ASSERT_EQ(out->size(), 63u);
    EXPECT_EQ(out->front(), "p5");
    EXPECT_EQ(out->back(), "p129");
}

// The decoder is run on the whole sequence so far at every step. At step 3 the positions must be
// 2, 3, 4 and the mask's column 2 must hold two blocked entries, which makes the choice 12.
TEST_F(G2PModelTest, DecoderGetsPositionsFromTwoAndAnUpperTriangularMask) {
    // The probe decoder's choice at step n is 4n only when position_ids run
    // 2..n+1 and column n-1 of the mask holds n-1 entries of -10000.
    G2PVocabulary v = catVocabulary();
    // Every id the probe should choose, from 4 up to 256 at step 64, needs a name, or it would be
    // dropped and shift the list.
    for (int id = 4; id <= 300; ++id) v.idToPhoneme[id] = std::to_string(id);
    vocabulary(v);
    testsupport::writeG2PCopyEncoder(encoder(), kDepth);
    testsupport::writeG2PProbeDecoder(decoder(), 300);
    G2PModel model(dir.path());
    const auto out = model.phonemize("cat");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), static_cast<std::size_t>(G2PModel::maxDecodeSteps));
    for (int n = 1; n <= G2PModel::maxDecodeSteps; ++n) EXPECT_EQ((*out)[static_cast<std::size_t>(n - 1)], std::to_string(4 * n));
}

// Ids 11, 12 and 13 tie at 5, and 11 wins, giving "æ". In the next row the NaN sits at 10, so
// choosing it would show as "k"; the 0.5 at 13 must win and give "e".
TEST_F(G2PModelTest, ArgmaxTiesPickTheLowestIdAndNaNNeverWins) {
    vocabulary(catVocabulary());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> tie(kDepth, 0.0f), withNaN(kDepth, 0.0f), end(kDepth, 0.0f);
    tie[12] = 5;
    tie[11] = 5;
    tie[13] = 5;
    withNaN[10] = nan;
    withNaN[13] = 0.5f;
    end[2] = 1;
    testsupport::writeG2PCopyEncoder(encoder(), kDepth);
    testsupport::writeG2PScriptDecoder(decoder(), {tie, withNaN, end});
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"æ", "e"}}));
}

// The ids from the file replace the defaults on both sides: the encoder input for "cat" becomes 0,
// 10, 11, 12, 1, and the copied 1 now ends the word.
TEST_F(G2PModelTest, VocabularyCanMoveTheSpecialIds) {
    // bos 0 and eos 1: the copy pair copies the word and stops at id 1.
    G2PVocabulary v = catVocabulary();
    v.bosTokenId = 0;
    v.eosTokenId = 1;
    vocabulary(v);
    copyModels();
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ", "t"}}));
}

// A string, a null and an array in place of the special ids are passed over without failing the
// load. Phoneme keys that are not whole numbers are skipped in the same way, so 3 of the 5 are
// counted.
TEST_F(G2PModelTest, SpecialIdsThatAreNotIntegersKeepTheirDefaults) {
    vocabularyJson(R"({"grapheme_to_id": {"c": 10, "a": 11, "t": 12}, "id_to_phoneme": {"10": "k", "11": "æ",
        "12": "t", "x": "ignored", "1.5": "ignored"}, "bos_token_id": "zero", "eos_token_id": null, "unk_token_id": [4]})");
    copyModels();
    testsupport::LogCapture log;
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ", "t"}}));
    EXPECT_TRUE(log.contains("Loaded G2P vocab (3 graphemes, 3 phonemes)"));
}

// Wrong types in the two maps reject the whole file, unlike bad special ids. The last entry is
// beyond the 32-bit maximum of 2147483647 and must be refused, not cut down to some other id.
TEST_F(G2PModelTest, MalformedVocabularies) {
    copyModels();
    const char* invalid[] = {
        R"([1, 2])",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}})",
        R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 2}})",
        R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 99999999999}, "id_to_phoneme": {}})",
    };
    for (const char* text : invalid) {
        vocabularyJson(text);
        G2PModel model(dir.path());
        try {
            model.ensureModelsAvailable();
            ADD_FAILURE() << text;
        } catch (const G2PModel::G2PModelError& e) {
            EXPECT_EQ(e.kind(), Kind::vocabLoadFailed) << text;
            EXPECT_STREQ(e.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << text;
        }
    }
    // Text that is not JSON at all fails earlier, in the parser, and that exception reaches the
    // caller unwrapped.
    vocabularyJson("{not json");
    G2PModel model(dir.path());
    EXPECT_THROW(model.ensureModelsAvailable(), nlohmann::json::parse_error);
}

TEST_F(G2PModelTest, MissingVocabularyFailsWithoutCI) {
    copyModels();
    G2PModel model(dir.path());
    try {
        model.phonemize("cat");
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(e.kind(), Kind::vocabLoadFailed);
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + (dir / "g2p_vocab.json").string());
    }
}

// The CI setting changes only what phonemize does with a missing file: it logs a warning naming
// the word and returns no list. This inner setting overrides the fixture's until the test ends.
TEST_F(G2PModelTest, MissingFilesInCIGiveNoListAndAWarning) {
    testsupport::ScopedEnvironment ci("CI", std::string());  // present, even empty
    testsupport::LogCapture log;
    G2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("cat"), std::nullopt);
    EXPECT_TRUE(log.contains("G2P unavailable in CI, returning nil for word: cat", "G2PModel"));
    // The exception is phonemize's only.
    EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);
}

TEST_F(G2PModelTest, BothBundlesAreCheckedBeforeEitherLoads) {
    vocabulary(catVocabulary());
    fs::create_directories(encoder());
    // Content that cannot load shows the order: if the encoder were opened before the decoder was
    // looked for, the runtime's own error would come out instead.
    testsupport::writeFile(encoder() / "model.mil", "not a program");
    G2PModel model(dir.path());
    try {
        model.ensureModelsAvailable();
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(e.kind(), Kind::modelLoadFailed);
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " + decoder().string());
    }
    // With both bundles gone, the encoder is the one named, since it is checked first.
    fs::remove_all(encoder());
    try {
        model.ensureModelsAvailable();
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " + encoder().string());
    }
}

// A bundle that exists but does not load raises the runtime's error type, not G2PModelError. The
// failure is not remembered: the same model object succeeds once the encoder has been replaced.
TEST_F(G2PModelTest, RuntimeLoadErrorsPassThroughAndLoadingIsRetried) {
    vocabulary(catVocabulary());
    testsupport::writeG2PCopyDecoder(decoder());
    fs::create_directories(encoder());
    testsupport::writeFile(encoder() / "model.mil", "not a program");
    G2PModel model(dir.path());
    EXPECT_THROW(model.ensureModelsAvailable(), ml::MLModelError);
    EXPECT_FALSE(model.isLoaded());
    testsupport::writeG2PCopyEncoder(encoder(), kDepth);
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ", "t"}}));
}

// Output names are checked when a prediction is read, not at load time. Both bundles load here,
// and the kind of the error tells which of the two stages lacked its output.
TEST_F(G2PModelTest, MissingOutputsArePredictionFailures) {
    vocabulary(catVocabulary());
    {
        // An encoder whose output has another name.
        testsupport::ModelWriter w;
        auto ids = w.input("input_ids", "int32", {1, -1});
        w.output(w.op("cast", {{"x", ids}, {"dtype", w.string("fp32")}}, "fp32", {1, -1}, "hidden"));
        w.write(encoder());
    }
    testsupport::writeG2PCopyDecoder(decoder());
    {
        G2PModel model(dir.path());
        EXPECT_EQ(kindOf(model, "cat"), Kind::encoderPredictionFailed);
    }
    // Puts a working encoder back, so that the next run gets as far as the decoder.
    testsupport::writeG2PCopyEncoder(encoder(), kDepth);
    {
        // A decoder without "logits".
        testsupport::ModelWriter w;
        w.input("decoder_input_ids", "int32", {1, -1});
        auto hidden = w.input("encoder_hidden_states", "fp32", {1, -1, -1});
        w.output(w.op("identity", {{"x", hidden}}, "fp32", {1, -1, -1}, "scores"));
        w.write(decoder());
    }
    {
        G2PModel model(dir.path());
        EXPECT_EQ(kindOf(model, "cat"), Kind::decoderPredictionFailed);
        try {
            model.phonemize("cat");
        } catch (const G2PModel::G2PModelError& e) {
            EXPECT_STREQ(e.what(), "G2P decoder prediction failed.");
        }
    }
}

TEST_F(G2PModelTest, ErrorDescriptions) {
    using E = G2PModel::G2PModelError;
    EXPECT_STREQ(E::vocabLoadFailed("x").what(), "Failed to load G2P g2p_vocab.json: x");
    EXPECT_STREQ(E::modelLoadFailed("y").what(), "Failed to load G2P CoreML model: y");
    EXPECT_STREQ(E::encoderPredictionFailed().what(), "G2P encoder prediction failed.");
    EXPECT_STREQ(E::decoderPredictionFailed().what(), "G2P decoder prediction failed.");
    EXPECT_EQ(E::vocabLoadFailed("x"), E::vocabLoadFailed("x"));
    // Equality takes in the kind as well as the detail: the text is the same here and the errors
    // still differ.
    EXPECT_FALSE(E::vocabLoadFailed("x") == E::modelLoadFailed("x"));
}

// Nothing is loaded beforehand, so the threads also compete for the first load. The results vector
// has its full size from the start and each thread writes only its own slot, so the test adds no
// race of its own.
TEST_F(G2PModelTest, ConcurrentCallersGetTheSameAnswers) {
    vocabulary(catVocabulary());
    copyModels();
    G2PModel model(dir.path());
    std::vector<std::thread> threads;
    std::vector<Tokens> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = model.phonemize(i % 2 ? "cat" : "act"); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], (i % 2 ? Tokens{{"k", "æ", "t"}} : Tokens{{"æ", "k", "t"}}));
}

TEST_F(G2PModelTest, CancellationStopsDecoding) {
    vocabulary(catVocabulary());
    copyModels();
    G2PModel model(dir.path());
    // Loading is finished before the token takes effect, so the exception has to come from
    // phonemize working on a loaded model.
    model.ensureModelsAvailable();
    platform::system::CancellationToken token;
    token.cancel();
    // phonemize takes no token argument; the scope is what makes this one visible to it.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(model.phonemize("cat"), CancellationError);
}

TEST(G2PModelShared, OneInstanceUntilReset) {
    auto a = G2PModel::shared();
    EXPECT_EQ(a, G2PModel::shared());
    // The folder need not exist, because construction does not touch the disk.
    auto custom = std::make_shared<G2PModel>(fs::path("/nonexistent"));
    G2PModel::resetShared(custom);
    EXPECT_EQ(G2PModel::shared(), custom);
    // Called without an instance, it drops the current one and the next shared() builds another.
    // This also keeps the custom model from leaking into later tests of the same process.
    G2PModel::resetShared();
    auto fresh = G2PModel::shared();
    // The test still holds custom, so a new object cannot sit at its address and the comparison
    // means something.
    EXPECT_NE(fresh, custom);
    EXPECT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isLoaded());
}

// The cache variable is read when the function is called, so a temporary value set here is enough,
// and the folder below it need not exist.
TEST(G2PModelShared, DefaultFolderIsUnderTheSynthesisCacheRoot) {
    testsupport::TempDirectory home;
    testsupport::ScopedEnvironment env("XDG_CACHE_HOME", home.path().string());
    EXPECT_EQ(G2PModel::defaultDirectory(), home / "zuruduve" / "Models" / "kokoro");
}
