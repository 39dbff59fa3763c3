// Custom-vocabulary biasing of the multilingual recogniser: the matcher's
// surfaces, piece forms and candidates, the one argmax rule, the token
// choice with its "bias-flip" line, and biased decoding on every path that
// yields logits, down to a fake-hub download.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/accel/Half.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NemotronMultilingualBiasModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "zuruduve/Repo.hpp"

using namespace multilingualtest;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using zuruduve::CustomVocabularyTerm;
using Bias = zuruduve::NemotronVocabularyBias;
using BiasPipeline = zuruduve::NemotronMultilingualChunkPipeline;
using BiasModels = testsupport::NemotronMultilingualBiasModels;
namespace fs = std::filesystem;

namespace {

// The blank id is 10 here: the token choice test puts its 2.0 at index 10 of eleven logits and
// expects this constant back.
constexpr int vbBlank = Models::blankId;

std::vector<std::int64_t> vbIds(const std::vector<Bias::Candidate>& list) {
    std::vector<std::int64_t> ids;
    for (const auto& c : list) ids.push_back(c.tokenId);
    return ids;
}

// Frame 0 (row 1): the script says w4, the runner-up w3; after w3 the
// script says blank with w5 as runner-up. Unbiased: w4. With a bonus above
// 1 for "w3 w5": w3 then w5.
BiasModels::Graded vbGraded() {
    // Scripted tokens get a logit of 2.0 and runners-up 1.0, as the expected "bias-flip" lines
    // show, so the gap to close is exactly 1.0. A bonus of 1.5 lifts w3 to 2.5 against w4's 2.0,
    // then w5 to 2.5 against the blank's 2.0.
    BiasModels::Graded g;
    g.script.set(1, vbBlank, 4);
    g.runnerUp.set(1, vbBlank, 3).set(1, 3, 5);
    return g;
}

const std::vector<CustomVocabularyTerm>& vbTerms() {
    // The weight must stay above the 1.0 gap between the scripted token and its runner-up. At
    // exactly 1.0 the two would tie, and a tie does not flip.
    static const std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("w3 w5", 1.5f)};
    return terms;
}

std::vector<float> vbChunk() { return Models::audio({true, false}); }

// The graded models loaded once: bare decoder + graded joint, graded decoder_joint.
const LoadedSet& vbGradedSet() {
    // Declared before the set so that the folder exists while the models are written and loaded,
    // and is destroyed after them, since function statics are destroyed in reverse order of
    // construction.
    static testsupport::TempDirectory root("ml-bias-set");
    static const LoadedSet set = [] {
        const fs::path folder = BiasModels::writeBareSet(root / "graded", vbGraded());
        // Adds the fused step decoder beside the bare pair, graded the same way, so both decode
        // paths can be held to the same expected tokens and log lines.
        BiasModels::writeDecoderJoint(folder / "decoder_joint.mlmodelc", vbGraded());
        LoadedSet s;
        s.encoder = ml::MLModel::load(folder / "encoder.mlmodelc");
        s.decoder = ml::MLModel::load(folder / "decoder.mlmodelc");
        s.joint = ml::MLModel::load(folder / "joint.mlmodelc");
        s.decoderJoint = ml::MLModel::load(folder / "decoder_joint.mlmodelc");
        s.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                                      Models::config().langTagTokenIds);
        return s;
    }();
    return set;
}

// ZURUDUVE_BIAS_LOG set (or unset) and read afresh; forgotten again afterwards.
struct VbBiasLog {
    // As a member, this is constructed before the constructor body runs, so the cached setting is
    // dropped once the variable already has its new value. Changing the variable without dropping
    // the cache would have no effect after a first read.
    testsupport::ScopedEnvironment env;
    explicit VbBiasLog(const std::optional<std::string>& value) : env("ZURUDUVE_BIAS_LOG", value) {
        Bias::forgetBiasLogSetting();
    }
    // The body runs before the environment member is destroyed. Nothing reads the setting in
    // between, so the next query reads the variable afresh instead of this scope's cached answer.
    ~VbBiasLog() { Bias::forgetBiasLogSetting(); }
};

std::string vbRead(const fs::path& file) {
    // Binary mode keeps the bytes exact: these are model files to be served by the fake hub, and
    // newline translation would corrupt them on platforms that do it.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t vbLines(const testsupport::LogCapture& logs, const std::string& fragment) {
    std::size_t n = 0;
    // The comparison gives 0 or 1 for an entry, so this counts the log entries that hold the
    // fragment, not its occurrences within one entry.
    for (const auto& e : logs.entries()) n += e.message.find(fragment) != std::string::npos;
    return n;
}

// One chunk through a manager; the token ids it decoded and the step models it ran.
struct VbRun {
    std::vector<std::int64_t> ids;
    std::set<std::string> models;
};
VbRun vbDecode(Manager& manager) {
    // Starts from an empty stream, so one manager can be decoded repeatedly, with and without
    // terms, and give ids that belong to this chunk alone.
    manager.reset();
    auto log = std::make_shared<PredictionLog>();
    manager.setPredictionHook(recordingHook(log));
    manager.process(vbChunk());
    VbRun run;
    // The ids are copied out while the stream is still open, before finish() ends it and clears
    // what the bias has matched so far.
    manager.withStreamState([&](State& s) { run.ids = s.accumulatedTokenIds; });
    manager.finish();
    // The encoder is left out because it runs on either path. What remains tells which step
    // decoder was chosen: {"decoderJoint"} when biased, {"decoderJointArgmax"} when the fused
    // argmax is in use.
    for (const auto& n : log->names())
        if (n != "encoder") run.models.insert(n);
    manager.setPredictionHook({});
    return run;
}

const std::vector<std::int64_t> vbPlain{4};
const std::vector<std::int64_t> vbBiased{3, 5};

}  // namespace

// ---- The matcher ------------------------------------------------------------------------

TEST(MultilingualBiasMatcher, BoostsByWeight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Weights up to and including 6.0 are kept as they are. Larger ones, a missing weight and NaN
    // fall back to the 4.5 default, so 6.5 becomes 4.5. Zero and negative weights are not
    // replaced: they pass through and make the term unusable.
    const std::vector<std::pair<std::optional<float>, float>> cases{
        {6.0f, 6.0f}, {6.5f, 4.5f}, {std::nullopt, 4.5f}, {nan, 4.5f}, {0.25f, 0.25f}, {0.0f, 0.0f}, {-1.0f, -1.0f}};
    for (const auto& [weight, boost] : cases) {
        const CustomVocabularyTerm term("kubectl", weight);
        EXPECT_EQ(Bias::termBoost(term, 4.5f), boost) << weight.value_or(-99);
        const auto bias = Bias::make({term}, {{1, "\u2581kub"}}, 4.5f);
        if (boost > 0) {
            ASSERT_NE(bias, nullptr);
            EXPECT_EQ(bias->entries(), (std::vector<Bias::Entry>{{U"\u2581kubectl", boost}}));
        } else {
            // Reading the weight without a check holds because only the 0.0 and -1.0 cases get
            // here; the missing weight maps to 4.5 and takes the other branch.
            EXPECT_EQ(bias, nullptr) << "a weight of " << *weight << " gives no entry";
        }
    }
}

TEST(MultilingualBiasMatcher, SurfacesAndPieceForms) {
    const auto surfaces = [](std::string text, std::vector<std::string> aliases) {
        return Bias::usableSurfaces(CustomVocabularyTerm(std::move(text), std::nullopt, std::move(aliases)), 4.5f);
    };
    // Spaces do not count towards the length: "a b" has two letters and is dropped like "ab",
    // while "a b c" has three and stays. Two CJK characters are enough, but one is not, even with
    // a trailing space. Survivors keep their order and their original spelling.
    EXPECT_EQ(surfaces("ab", {"a b", "abc", "a b c", "\u6771\u4eac", "\u6771", "\u6771 ", "ne\u0301e"}),
              (std::vector<std::string>{"abc", "a b c", "\u6771\u4eac", "ne\u0301e"}));
    EXPECT_TRUE(surfaces("  \t", {}).empty());
    // The weight is judged for the whole term, so a zero weight also discards an alias that is
    // long enough by itself.
    EXPECT_EQ(Bias::usableSurfaces(CustomVocabularyTerm("abc", 0.0f, std::vector<std::string>{"def"}), 4.5f),
              std::vector<std::string>{});

    // Piece form is the spelling that the tokenizer's pieces are matched against: lower case, with
    // a word marker in place of each gap and one in front. Runs of blanks, tabs and outer spaces
    // collapse, so both spellings of "New York" below give one result.
    EXPECT_EQ(Bias::pieceForm("New York"), U"\u2581new\u2581york");
    EXPECT_EQ(Bias::pieceForm("  New\tYork "), U"\u2581new\u2581york");
    EXPECT_EQ(Bias::pieceForm("a b c"), U"\u2581a\u2581b\u2581c");
    // Markers are decided for the term as a whole, not word by word. A term that opens with CJK
    // gets none, not even before the Latin "x" in the Hangul case, while "x" followed by a CJK
    // word gets one before each.
    EXPECT_EQ(Bias::pieceForm("\u6771\u4eac \u30bf\u30ef\u30fc"), U"\u6771\u4eac\u30bf\u30ef\u30fc");
    EXPECT_EQ(Bias::pieceForm("\uc11c\uc6b8 x"), U"\uc11c\uc6b8x");  // Hangul: no markers either
    EXPECT_EQ(Bias::pieceForm("Cafe\u0301"), U"\u2581caf\u00e9");  // lower case, then composed
    EXPECT_EQ(Bias::pieceForm("x \u6771"), U"\u2581x\u2581\u6771");
    // First and last code points of the five accepted ranges, to pin both ends as inclusive.
    for (const char32_t s : {U'\u3040', U'\u30ff', U'\u3400', U'\u4dbf', U'\u4e00', U'\u9fff', U'\uac00', U'\ud7af',
                             U'\uf900', U'\ufaff'})
        EXPECT_TRUE(Bias::isCjk(s)) << static_cast<std::uint32_t>(s);
    // Neighbours just outside those ranges, plus a Latin letter. An off-by-one at a range end
    // would show up here.
    for (const char32_t s : {U'\u303f', U'\u3100', U'\u4dc0', U'\ua000', U'\ud7b0', U'\ufb00', U'a'})
        EXPECT_FALSE(Bias::isCjk(s)) << static_cast<std::uint32_t>(s);
    // "ab" fails the length rule although a piece spells it exactly, and "xyz" fails on its
    // weight. With no entry left, make() returns null, which callers use as the sign that biasing
    // is off.
    EXPECT_EQ(Bias::make({CustomVocabularyTerm("ab"), CustomVocabularyTerm("xyz", -2.0f)}, {{1, "\u2581ab"}}, 4.5f),
              nullptr);
}

TEST(MultilingualBiasMatcher, KubernetesStartsAndContinues) {
    const std::map<std::int64_t, std::string> pieces{
        {1, "\u2581k"}, {2, "\u2581ku"}, {3, "\u2581kub"}, {4, "be"},   {5, "r"},    {6, "rn"},      {7, "rne"},
        {8, "<en>"},    {9, "x"},        {10, "\u2581KU"}, {11, "<k>"}, {12, "net"}, {13, "\u2581"}, {14, "e"}};
    const auto bias = Bias::make({CustomVocabularyTerm("Kubernetes")}, pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // The cap equals the longest entry in scalars: the marker plus the ten letters of "kubernetes"
    // make 11. A longer tail could not help a match.
    EXPECT_EQ(bias->tailCap(), 11u);
    // Fresh starts: the pieces that begin the term, but never the one-letter "▁k".
    EXPECT_EQ(vbIds(bias->candidates()), (std::vector<std::int64_t>{2, 3, 10}));
    for (const auto& c : bias->candidates()) EXPECT_EQ(c.boost, 4.5f);

    // The tail is the joined text of the observed pieces, "▁ku" then "be". Matching works on text,
    // so the term need not be split the way the tokenizer would split it.
    bias->observe(2);
    bias->observe(4);
    EXPECT_EQ(bias->tail(), U"\u2581kube");
    // "▁kube" begins the term: its continuations r, rn, rne join the fresh starts.
    EXPECT_EQ(vbIds(bias->candidates()), (std::vector<std::int64_t>{2, 3, 5, 6, 7, 10}));

    // Tags, special and unknown ids leave the tail and the cached list alone.
    const auto* cached = &bias->candidates();
    for (const std::int64_t id : {8, 11, 999, -1}) {
        bias->observe(id);
        EXPECT_EQ(bias->tail(), U"\u2581kube");
        EXPECT_EQ(&bias->candidates(), cached) << id;
    }
    bias->observe(9);  // "▁kubex" no longer spells the term's beginning
    EXPECT_EQ(vbIds(bias->candidates()), (std::vector<std::int64_t>{2, 3, 10}));

    // The tail keeps the newest tailCap scalars.
    for (int i = 0; i < 10; ++i) bias->observe(7);
    EXPECT_EQ(bias->tail().size(), 11u);
    EXPECT_EQ(bias->tail().substr(0, 2), U"ne");
    bias->resetMatchState();
    EXPECT_TRUE(bias->tail().empty());

    // A shorter term completed by the tail adds nothing of its own; the longer one goes on.
    const auto two = Bias::make({CustomVocabularyTerm("kube", 2.0f), CustomVocabularyTerm("kubernetes", 3.0f)}, pieces,
                                4.5f);
    ASSERT_NE(two, nullptr);
    two->observe(3);
    two->observe(14);
    EXPECT_EQ(two->candidates(), (std::vector<Bias::Candidate>{{2, 3.0f}, {3, 3.0f}, {5, 3.0f}, {6, 3.0f}, {7, 3.0f},
                                                                {10, 3.0f}}));
}

TEST(MultilingualBiasMatcher, BestBoostWinsAndCjkTermsStartWithoutMarkers) {
    const std::map<std::int64_t, std::string> pieces{{1, "\u6771"}, {2, "\u6771\u4eac"}, {3, "\u4eac"}, {4, "\u2581ab"}};
    // Both CJK terms can start with pieces 1 and 2, so those carry the 2.0 of the longer term
    // rather than 1.0 or 3.0. After piece 1, piece 3 continues both terms and again gets 2.0.
    const auto bias = Bias::make({CustomVocabularyTerm("\u6771\u4eac", 1.0f), CustomVocabularyTerm("\u6771\u4eac\u90fd", 2.0f),
                                  CustomVocabularyTerm("abc", 0.5f)},
                                 pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // A one-scalar CJK piece may start a term: only the word marker's rule bars one letter.
    EXPECT_EQ(bias->candidates(), (std::vector<Bias::Candidate>{{1, 2.0f}, {2, 2.0f}, {4, 0.5f}}));
    bias->observe(1);
    EXPECT_EQ(bias->candidates(), (std::vector<Bias::Candidate>{{1, 2.0f}, {2, 2.0f}, {3, 2.0f}, {4, 0.5f}}));
}

TEST(MultilingualBiasMatcher, TheLogSwitchTable) {
    // Only "0" and "false", in any letter case, or an unset or blank variable switch the log off.
    // The value is not trimmed or interpreted further, so "no", "off", " 0" and "00" all switch it
    // on.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false}, {"", false},  {"0", false},   {"false", false}, {"FALSE", false}, {"False", false},
        {"no", true},          {"NO", true}, {"No", true},   {"1", true},      {"true", true},   {"off", true},
        {" 0", true},          {"00", true}, {"false ", true}};
    for (const auto& [value, on] : cases) {
        EXPECT_EQ(Bias::biasLogValueEnabled(value), on) << value.value_or("<unset>");
        const VbBiasLog log(value);
        EXPECT_EQ(Bias::nemotronBiasLogEnabled(), on) << value.value_or("<unset>");
    }
    // Read once: a later change of the variable is not seen.
    const VbBiasLog log("1");
    EXPECT_TRUE(Bias::nemotronBiasLogEnabled());
    // Changes the variable directly, without the helper that drops the cached setting, which is
    // what lets the next check prove that the first answer sticks.
    testsupport::ScopedEnvironment off("ZURUDUVE_BIAS_LOG", "0");
    EXPECT_TRUE(Bias::nemotronBiasLogEnabled());
}

// ---- The argmax and the token choice -----------------------------------------------------

TEST(MultilingualBiasChoice, OneArgmaxRuleForEveryLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The reference scan: the first index of the greatest number, NaN skipped, 0 for none.
    const auto reference = [](const std::vector<float>& v) {
        std::int64_t best = -1;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!std::isnan(v[i]) && (best < 0 || v[i] > v[static_cast<std::size_t>(best)])) best = static_cast<std::int64_t>(i);
        return best < 0 ? 0 : best;
    };
    std::vector<std::vector<float>> rows{{nan, 1, 2}, {nan, nan}, {1, 3, 3}, {-inf, -inf}, {nan, -inf, -inf},
                                         {3, nan, 3}, {-0.0f, 0.0f}, {7}, {nan, 5, inf, nan, inf}};
    // Long rows: NaNs, equal maxima across vector lanes and blocks, odd lengths.
    for (const std::size_t n : {9u, 13u, 1001u, 13088u}) {
        auto v = testsupport::randomValues(n, static_cast<unsigned>(n), 4.0f);
        for (auto& x : v) x = std::round(x * 8) / 8;  // exact in Float16, with many ties
        for (std::size_t i = 0; i < n; i += 7) v[i] = nan;
        // Two equal maxima, at n/2 and at the end, written after the NaNs so they are not
        // overwritten. The earlier one must win: for n = 1001 that is index 500, not 1000.
        v[n - 1] = 9;
        v[n / 2] = 9;
        v[0] = nan;
        rows.push_back(v);
    }
    // Long rows without a number above -inf, and a maximum only past the last full block of 64.
    std::vector<float> infinite(200, -inf), unnumbered(200, nan), late(1001, 1.0f), tied(1001, 1.0f);
    infinite[0] = infinite[5] = nan;
    late[1000] = 2;
    late[3] = nan;
    tied[1000] = tied[64] = 2;
    for (auto* extra : {&infinite, &unnumbered, &late, &tied}) rows.push_back(*extra);
    EXPECT_EQ(reference(infinite), 1);
    EXPECT_EQ(reference(late), 1000);
    EXPECT_EQ(reference(tied), 64);
    for (const auto& v : rows) {
        const std::int64_t n = static_cast<std::int64_t>(v.size());
        const std::int64_t want = reference(v);
        MLMultiArray dense({1, 1, 1, n}, MLMultiArrayDataType::Float32);
        dense.setFloats(v.data(), v.size());
        MLMultiArray half({1, n}, MLMultiArrayDataType::Float16);
        half.setFloats(v.data(), v.size());
        // Every other element of a wider block, and a two-axis view read by index.
        MLMultiArray wide({2 * n}, MLMultiArrayDataType::Float32);
        MLMultiArray wideHalf({2 * n}, MLMultiArrayDataType::Float16);
        for (std::int64_t i = 0; i < n; ++i) {
            wide.setValue(2 * i, v[static_cast<std::size_t>(i)]);
            wideHalf.setValue(2 * i, v[static_cast<std::size_t>(i)]);
        }
        // Stride 2 on the long axis picks slots 0, 2, 4 and so on. The odd slots are not part of
        // the view, so a scan that ignored strides would read values that are not logits and
        // return a wrong index.
        const MLMultiArray strided = MLMultiArray::view(wide, 0, {n, 1}, {2, 1});
        const MLMultiArray stridedHalf = MLMultiArray::view(wideHalf, 0, {1, n}, {1, 2});
        EXPECT_EQ(BiasPipeline::argmaxLogits(dense, "Joint failed"), want) << n;
        EXPECT_EQ(BiasPipeline::argmaxLogits(half, "Joint failed"), want) << n;
        EXPECT_EQ(BiasPipeline::argmaxLogits(strided, "Joint failed"), want) << n;
        EXPECT_EQ(BiasPipeline::argmaxLogits(stridedHalf, "Joint failed"), want) << n;
        if (n % 2 == 0 && n > 2) {
            // Element (r, c) sits in slot 2r + 4c, which holds v[r + 2c]. Read row by row, that
            // gives v[0], v[2], v[4] and on, then the odd elements, so the winning index can
            // differ from the one for v. The expectation is therefore rebuilt through value(i)
            // instead of using "want".
            const MLMultiArray square = MLMultiArray::view(wide, 0, {2, n / 2}, {2, 4});
            std::vector<float> seen(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(i)] = static_cast<float>(square.value(i));
            EXPECT_EQ(BiasPipeline::argmaxLogits(square, "Joint failed"), reference(seen)) << n;
        }
    }
    // An array without elements has no valid index to return, so it throws, unlike a row of NaNs,
    // which gives 0.
    EXPECT_THROW(BiasPipeline::argmaxLogits(MLMultiArray({0}, MLMultiArrayDataType::Float32), "Joint failed"),
                 zuruduve::ASRError);
}

TEST(MultilingualBiasChoice, ABonusMustBeatTheArgmaxStrictly) {
    State state;
    state.config = Models::config();
    state.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(
        zuruduve::Tokenizer::fromJson(R"({"1": "▁one", "2": "▁two", "3": "▁three", "10": "<blank>"})", "test"),
        std::set<std::int64_t>{});
    // Id 40 lies beyond the eleven logits on purpose: it makes a candidate that the token choice
    // has to skip instead of reading past the end.
    const std::map<std::int64_t, std::string> pieces{{1, "\u2581one"}, {2, "\u2581two"}, {3, "\u2581three"}, {40, "\u2581four"}};
    MLMultiArray logits({1, 1, 1, 11}, MLMultiArrayDataType::Float32);
    logits.setFloats(std::vector<float>{0, 0.5f, 1.5f, 1, 0, 0, 0, 0, 0, 0, 2}.data(), 11);
    const auto choose = [&](const std::vector<CustomVocabularyTerm>& terms) {
        // The bias is rebuilt for each call, so no matched text carries over and the candidates
        // are the fresh starts only.
        state.vocabularyBias = terms.empty() ? nullptr : Bias::make(terms, pieces, 4.5f);
        return BiasPipeline::selectToken(state, logits, "Joint failed");
    };
    const VbBiasLog on("no");
    testsupport::StandardStreamCapture err;
    EXPECT_EQ(choose({}), vbBlank);
    EXPECT_EQ(choose({CustomVocabularyTerm("one", 1.5f)}), vbBlank);  // 2.0 ties the blank: no flip
    // 1.0 + 1.5 is 2.5, which beats the blank's 2.0.
    EXPECT_EQ(choose({CustomVocabularyTerm("three", 1.5f)}), 3);
    // Of equal boosted logits the lower id wins; else the greatest.
    EXPECT_EQ(choose({CustomVocabularyTerm("three", 1.5f), CustomVocabularyTerm("two", 1.0f)}), 2);
    EXPECT_EQ(choose({CustomVocabularyTerm("three", 2.0f), CustomVocabularyTerm("two", 0.5f)}), 3);
    // A candidate id beyond the logits is ignored.
    EXPECT_EQ(choose({CustomVocabularyTerm("four", 6.0f)}), vbBlank);
    // With the blank lowered, the plain argmax becomes id 2 at 1.5, so the next two cases test a
    // flip between two words. 0.5 + 1.25 is 1.75 and wins, while 0.5 + 0.5 does not.
    logits.setValue(10, 0.25);
    EXPECT_EQ(choose({CustomVocabularyTerm("one", 0.5f)}), 2);  // not flipped: 1.0 < 1.5
    EXPECT_EQ(choose({CustomVocabularyTerm("one", 1.25f)}), 1);
    // Four lines for the four real flips; ties and kept tokens print nothing. The figures are the
    // raw logits without the bonus, which is why the chosen token shows the smaller number.
    EXPECT_EQ(err.text(), "bias-flip: '<blank>'(2.0) -> '\u2581three'(1.0)\n"
                          "bias-flip: '<blank>'(2.0) -> '\u2581two'(1.5)\n"
                          "bias-flip: '<blank>'(2.0) -> '\u2581three'(1.0)\n"
                          "bias-flip: '\u2581two'(1.5) -> '\u2581one'(0.5)\n");

    // Pieces the tokenizer lacks print as "?"; the log stays off unless asked for.
    EXPECT_EQ(BiasPipeline::biasFlipLine(state, 7, 0.1f, 40, -3.0f), "bias-flip: '?'(0.1) -> '?'(-3.0)\n");
    state.tokenizer = nullptr;
    // The blank keeps its name even without a tokenizer, whereas id 1 falls back to "?". Numbers
    // print in short form and whole values keep a ".0".
    EXPECT_EQ(BiasPipeline::biasFlipLine(state, vbBlank, 1e-5f, 1, 16000.0f), "bias-flip: '<blank>'(1e-05) -> '?'(16000.0)\n");
    const VbBiasLog off("0");
    testsupport::StandardStreamCapture quiet;
    // The flip still happens with neither tokenizer nor log, so the log line is a side effect that
    // the choice does not depend on.
    EXPECT_EQ(choose({CustomVocabularyTerm("one", 1.25f)}), 1);
    EXPECT_EQ(quiet.text(), "");
}

// ---- Decoding ---------------------------------------------------------------------------------

TEST(MultilingualBiasDecode, ATermFlipsTokensOnTheFusedAndBarePaths) {
    const LoadedSet& set = vbGradedSet();
    Fill b1;
    // Leaves the fused decoder_joint as the only step decoder, which forces the engine onto that
    // path; the default Fill covers the bare decoder and joint.
    b1.decoder = b1.joint = false;
    b1.decoderJoint = true;
    b1.buffers = true;
    for (const auto& [fill, model] : {std::pair{Fill{}, std::string("joint")}, std::pair{b1, std::string("decoderJoint")}}) {
        for (const bool biased : {false, true}) {
            auto calls = std::make_shared<PredictionLog>();
            BiasPipeline engine;
            State state;
            DirectContext context(recordingHook(calls));
            fillState(state, set, fill);
            // Comes after fillState, because the bias is built from the tokenizer's pieces and
            // that call puts the tokenizer into the state.
            if (biased) engine.setCustomVocabulary(context, state, vbTerms());
            ASSERT_EQ(state.vocabularyBias != nullptr, biased);
            const VbBiasLog log("1");
            testsupport::StandardStreamCapture err;
            const auto chunk = vbChunk();
            engine.processChunk(context, state, chunk, std::nullopt);
            EXPECT_EQ(state.accumulatedTokenIds, biased ? vbBiased : vbPlain) << model;
            EXPECT_EQ(err.text(), biased ? "bias-flip: '\u2581w4'(2.0) -> '\u2581w3'(1.0)\n"
                                           "bias-flip: '<blank>'(2.0) -> '\u2581w5'(1.0)\n"
                                         : "")
                << model;
            EXPECT_GT(calls->count(model), 0u);
            if (biased) {
                // Both emitted words have reached the matcher, and the blank that ends the frame
                // adds no text.
                EXPECT_EQ(state.vocabularyBias->tail(), U"\u2581w3\u2581w5");
            }
        }
    }
}

TEST(MultilingualBiasDecode, TheFusedArgmaxStepDecoderStandsAsideForDecoderJoint) {
    testsupport::TempDirectory root("ml-bias-argmax");
    const fs::path folder = BiasModels::writeArgmaxSet(root / "v", vbGraded(), BiasModels::DecoderJoint::compiled);
    Manager manager;
    manager.loadModels(folder);
    EXPECT_EQ(vbDecode(manager).models, (std::set<std::string>{"decoderJointArgmax"}));

    testsupport::LogCapture logs;
    // The extra step decoder is loaded at this point rather than with the other models, so the
    // model folder must still be there when terms are set.
    manager.setCustomVocabulary(vbTerms());
    EXPECT_TRUE(logs.contains("Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no "
                              "logits, so biased decoding uses B1"));
    EXPECT_TRUE(logs.contains("Custom vocabulary active: preferring the logits-producing step decoder over the "
                              "fused-argmax (decoder_joint_argmax) asset so emissions can be biased"));
    const VbRun biased = vbDecode(manager);
    EXPECT_EQ(biased.ids, vbBiased);
    EXPECT_EQ(biased.models, (std::set<std::string>{"decoderJoint"}));
    // Finishing empties the matched text but keeps the bias itself, so the term list applies to
    // the next stream without being set again.
    manager.withStreamState([](State& s) { EXPECT_TRUE(s.vocabularyBias->tail().empty()) << "finish forgets the text"; });

    // Without terms the bias goes and the fused-argmax path returns.
    manager.setCustomVocabulary({});
    const VbRun plain = vbDecode(manager);
    EXPECT_EQ(plain.ids, vbPlain);
    EXPECT_EQ(plain.models, (std::set<std::string>{"decoderJointArgmax"}));
}

TEST(MultilingualBiasDecode, OnlyTheFusedArgmaxStepDecoderLeavesDecodingUnbiased) {
    testsupport::TempDirectory root("ml-bias-argmax-only");
    const fs::path folder = BiasModels::writeArgmaxSet(root / "v", vbGraded(), BiasModels::DecoderJoint::none);
    Manager manager;
    manager.loadModels(folder);
    testsupport::LogCapture logs;
    manager.setCustomVocabulary(vbTerms());
    const auto entries = logs.entries();
    ASSERT_FALSE(entries.empty());
    // The error is expected as the last entry. Setting the terms does not throw, and decoding
    // carries on unbiased with the fused argmax model.
    EXPECT_EQ(entries.back().level, zuruduve::AppLogger::Level::error);
    EXPECT_EQ(entries.back().message,
              "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
              "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the decoder_joint_noencproj "
              "or decoder_joint asset to enable it.");
    manager.withStreamState([](State& s) { EXPECT_EQ(s.vocabularyBias, nullptr); });
    const VbRun run = vbDecode(manager);
    EXPECT_EQ(run.ids, vbPlain);
    EXPECT_EQ(run.models, (std::set<std::string>{"decoderJointArgmax"}));
}

TEST(MultilingualBiasDecode, ADecoderJointPackageIsCompiledOnceAndBiases) {
    testsupport::TempDirectory root("ml-bias-package");
    const fs::path folder = BiasModels::writeArgmaxSet(root / "v", vbGraded(), BiasModels::DecoderJoint::package);
    testsupport::LogCapture logs;
    Manager manager;
    // No models are loaded yet, so the terms are kept by the manager and applied by the loadModels
    // call that follows.
    manager.setCustomVocabulary(vbTerms());  // before loading: takes effect at the load
    manager.loadModels(folder);
    EXPECT_TRUE(fs::exists(folder / "decoder_joint.mlmodelc"));
    EXPECT_EQ(vbDecode(manager).ids, vbBiased);
    // The second load finds the compiled folder written by the first, so the compile message stays
    // at one while the load message rises to two. Setting the same terms again afterwards does not
    // load the model a third time.
    manager.loadModels(folder);
    manager.setCustomVocabulary(vbTerms());
    const VbRun again = vbDecode(manager);
    EXPECT_EQ(again.ids, vbBiased);
    EXPECT_EQ(again.models, (std::set<std::string>{"decoderJoint"}));
    EXPECT_EQ(vbLines(logs, "Compiling decoder_joint.mlpackage to .mlmodelc (first run only)..."), 1u);
    EXPECT_EQ(vbLines(logs, "Loaded decoder_joint for custom vocabulary"), 2u);  // once per load

    // A package that does not load is logged and leaves the bias off.
    testsupport::TempDirectory broken("ml-bias-broken");
    const fs::path bad = BiasModels::writeArgmaxSet(broken / "v", vbGraded(), BiasModels::DecoderJoint::none);
    // An empty directory with the package's name is enough to be found but cannot be loaded, which
    // drives the failure branch.
    fs::create_directories(bad / "decoder_joint.mlpackage");
    logs.clear();
    Manager other;
    other.loadModels(bad);
    other.setCustomVocabulary(vbTerms());
    EXPECT_TRUE(logs.contains("Custom vocabulary: failed to load decoder_joint from " + bad.string() + ": "));
    EXPECT_TRUE(logs.contains("Vocabulary biasing is DISABLED"));
    EXPECT_EQ(vbDecode(other).ids, vbPlain);
}

TEST(MultilingualBiasDecode, RebuildTexts) {
    testsupport::TempDirectory root("ml-bias-texts");
    const fs::path folder = BiasModels::writeBareSet(root / "v", vbGraded());
    Manager manager;
    manager.loadModels(folder);
    testsupport::LogCapture logs;
    // 6.5 and 40.0 exceed the limit and are counted as two replaced weights; 6.0 sits on the limit
    // and is kept. The entries checked below stay in the order of the list.
    manager.setCustomVocabulary({CustomVocabularyTerm("w3 w5", 6.5f), CustomVocabularyTerm("w9x", 40.0f),
                                 CustomVocabularyTerm("w1 w2", 6.0f)});
    EXPECT_TRUE(logs.contains("Custom vocabulary: 2 term(s) with weight > 6.0 use the 4.5 default instead (a weight "
                              "that large is a CTC rescoring value, not a per-token logit bonus)"));
    EXPECT_FALSE(logs.contains("Custom vocabulary active"));  // no fused-argmax model to stand aside
    manager.withStreamState([](State& s) {
        ASSERT_NE(s.vocabularyBias, nullptr);
        EXPECT_EQ(s.vocabularyBias->entries(),
                  (std::vector<Bias::Entry>{{U"\u2581w3\u2581w5", 4.5f}, {U"\u2581w9x", 4.5f}, {U"\u2581w1\u2581w2", 6.0f}}));
    });
    logs.clear();
    // The first term has too few letters and the second a negative weight. The new list replaces
    // the earlier one completely, so the state ends with no bias rather than with the previous
    // terms.
    manager.setCustomVocabulary({CustomVocabularyTerm("w3"), CustomVocabularyTerm("w3 w5", -1.0f)});
    EXPECT_TRUE(logs.contains("Custom vocabulary: no usable terms after length/weight guards"));
    manager.withStreamState([](State& s) { EXPECT_EQ(s.vocabularyBias, nullptr); });

    // Reset forgets the emitted text.
    manager.setCustomVocabulary(vbTerms());
    // There is no finish() here, since that would clear the matched text too and hide whether
    // reset() does so.
    manager.process(vbChunk());
    manager.withStreamState([](State& s) { EXPECT_FALSE(s.vocabularyBias->tail().empty()); });
    manager.reset();
    manager.withStreamState([](State& s) { EXPECT_TRUE(s.vocabularyBias->tail().empty()); });
}

TEST(MultilingualBiasEndToEnd, ATermListChangesTheDownloadedModelsTokens) {
    testsupport::FakeHub hub;
    // Set before the download so that it goes to the fake hub, and declared after the hub so that
    // the variable is dropped before the server it points to goes away.
    testsupport::ScopedEnvironment env("REGISTRY_URL", hub.baseURL());
    testsupport::TempDirectory source("ml-bias-hub-src"), base("ml-bias-hub-base");
    const std::string repo = zuruduve::Repo(zuruduve::Repo::nemotronMultilingual).remotePath();
    // Variants come down as compiled models only.
    const fs::path written = BiasModels::writeArgmaxSet(source / "v", vbGraded(), BiasModels::DecoderJoint::compiled);
    // Files are registered one by one under the variant's path, with forward slashes on every
    // platform. The folder latin/560ms is the one that the download below resolves from language
    // "de" and 560.
    for (const auto& entry : fs::recursive_directory_iterator(written))
        if (entry.is_regular_file())
            hub.addFile(repo, "latin/560ms/" + fs::relative(entry.path(), written).generic_string(), vbRead(entry.path()));
    const fs::path variant = Manager::downloadVariant("de", 560, base.path());
    ASSERT_TRUE(fs::exists(variant / "decoder_joint.mlmodelc"));

    Manager manager;
    manager.loadModels(variant);
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager.process(vbChunk());
    EXPECT_EQ(manager.finish(), "w4");
    // Clears the first run's tokens so the second result holds "w3 w5" alone, not text appended to
    // "w4".
    manager.reset();
    manager.setCustomVocabulary(vbTerms());
    manager.process(vbChunk());
    const auto result = manager.finishWithTokenTimings();
    EXPECT_EQ(result.text, "w3 w5");
    ASSERT_EQ(result.timings.size(), 2u);
    // Timings carry the raw piece, marker included, while the result text has the markers turned
    // into spaces.
    EXPECT_EQ(result.timings[0].token, "\u2581w3");
    EXPECT_EQ(result.timings[1].tokenId, 5);
    // One partial per processed chunk; neither finishing call adds another.
    EXPECT_EQ(partials, (std::vector<std::string>{"w4", "w3 w5"}));
}
