// Loading the offline models through the hub, the PLDA parameter file and
// the PLDA transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Diarizer/Offline/OfflineModelFixture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/PLDATransform.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

using Kind = OfflineDiarizationError::Kind;

// The text goes into the JSON unescaped. Callers can therefore pass JSON escapes such as a
// backslash and `n`, which the parser turns into a real line break inside the base64 text.
std::string psiJson(const std::string& base64Text) {
    return "{\"tensors\": {\"psi\": {\"data_base64\": \"" + base64Text + "\"}}}";
}

// Built from a range and not from a C string, so zero bytes are kept; 1.5 as a float starts with
// two of them.
std::string bytesOf(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

struct OfflineModelsHubTest : hubtest::HubTest {};

}  // namespace

TEST_F(OfflineModelsHubTest, LoadFetchesTheVariantAtThePinnedRevisionAndNamesTheUnits) {
    testsupport::OfflineDiarizerModelSet set;
    // All three values are exact in binary, so they can be compared with `==` after widening from
    // float to double.
    set.psi = {1.5f, 2.0f, 0.25f};
    testsupport::serveOfflineDiarizerModels(hub, set, tmp / "staged");
    ml::MLModelConfiguration configuration;
    // Asks for the neural engine for all models. The filter bank model must still end up on the
    // CPU alone while the others follow the request, and the log line checked at the end has to
    // name both choices.
    configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    const auto loaded = OfflineDiarizerModels::load(models, configuration);
    EXPECT_EQ(loaded.pldaPsi, (std::vector<double>{1.5, 2.0, 0.25}));
    EXPECT_EQ(loaded.fbankModel.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.segmentationModel.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_GT(loaded.compilationDuration, 0.0);
    EXPECT_TRUE(fs::exists(models / "speaker-diarization" / "FBank.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(models / "speaker-diarization" / "plda-parameters.json"));
    // Every file has to be fetched at the fixed revision; a request for a moving branch could
    // bring models that no longer fit the code.
    for (const auto& r : hub.requestsMatching("/resolve/"))
        EXPECT_NE(r.path.find(Repo(Repo::diarizer).revision()), std::string::npos) << r.path;
    EXPECT_TRUE(logs.contains("Loading offline diarization models from " + models.string(), "OfflineDiarizerModels"));
    EXPECT_TRUE(logs.contains(
        "s, computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)", "OfflineDiarizerModels"));
}

// The places are filled from the lowest priority to the highest, and the earlier files stay. Each
// file holds another value, 4, 2 and then 1, so the value returned tells which file was read.
TEST(OfflinePLDAParameters, CandidatePlacesAreTriedInOrder) {
    testsupport::TempDirectory root;
    const auto missing = caught<OfflineDiarizationError>([&] { OfflineDiarizerModels::loadPLDAPsi(root.path()); });
    EXPECT_EQ(missing.detail(), "PLDA parameters file not found in " + root.path().string());
    fs::create_directories(root / "speaker-diarization-offline");
    testsupport::writeFile(root / "speaker-diarization-offline/plda-parameters.json",
                           testsupport::pldaParametersJson({4.0f}));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), std::vector<double>{4.0});
    fs::create_directories(root / "speaker-diarization");
    testsupport::writeFile(root / "speaker-diarization/plda-parameters.json", testsupport::pldaParametersJson({2.0f}));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), std::vector<double>{2.0});
    testsupport::writeFile(root / "plda-parameters.json", testsupport::pldaParametersJson({1.0f}));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), std::vector<double>{1.0});
    // The two lower places still hold good files, but a damaged file in the first place is not
    // skipped: its parse error reaches the caller. Only a missing file moves the search on.
    testsupport::writeFile(root / "plda-parameters.json", "not json");
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(root.path()), nlohmann::json::parse_error);
}

TEST(OfflinePLDAParameters, DecodingTable) {
    // 1.5 is 00 00 C0 3F in little-endian order.
    const std::string onePointFive = testsupport::base64(bytesOf({0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(psiJson(onePointFive)), std::vector<double>{1.5});
    // Line breaks and spaces are skipped; 1 to 3 trailing bytes are ignored.
    std::string text = testsupport::base64(testsupport::fp32Bytes(std::vector<float>(128, 0.5f)) + "xyz");
    // Each insert adds three characters: a backslash, an `n` and a space. The step of 61 is larger
    // than that, so an insert never splits an earlier one, and the loop ends although the text
    // grows while it runs.
    for (std::size_t i = 60; i < text.size(); i += 61) text.insert(i, "\\n ");
    const auto values = OfflineDiarizerModels::decodePLDAPsi(psiJson(text));
    // 128 floats are 512 bytes; with "xyz" that makes 515, or 128 whole values and 3 bytes left
    // over.
    ASSERT_EQ(values.size(), 128u);
    EXPECT_EQ(values.front(), 0.5);

    struct Case {
        std::string json;
        std::string detail;
    };
    const std::string failed = "Failed to decode PLDA psi parameters";
    // Two outcomes are told apart. Valid base64 with too few bytes for one float, such as the 3
    // bytes of "abc", is an empty tensor; a wrong JSON shape or broken base64 is a decoding
    // failure. Both are reported as OfflineDiarizationError, so no exception of the JSON library
    // may leak out for these inputs.
    const std::vector<Case> cases = {
        {psiJson(testsupport::base64("abc")), "PLDA psi tensor is empty"},
        {psiJson(""), "PLDA psi tensor is empty"},
        {"{\"tensors\": {\"psi\": {\"data_base64\": 12}}}", failed},
        {"[1, 2]", failed},
        {"{\"tensors\": []}", failed},
        {"{\"tensors\": {\"psi\": \"AAAA\"}}", failed},
        {"{\"tensors\": {\"psi\": {}}}", failed},
        {psiJson("AAAAA"), failed},        // a lone sextet
        {psiJson("AA==AAAA"), failed},     // data after the fill
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto e = caught<OfflineDiarizationError>([&] { OfflineDiarizerModels::decodePLDAPsi(c.json); });
        EXPECT_EQ(e.kind(), Kind::processingFailed);
        EXPECT_EQ(e.detail(), c.detail);
        EXPECT_EQ(std::string(e.what()), "Processing failed: " + c.detail);
    }
}

TEST(OfflinePLDATransform, BatchesOfAtMost32InInputOrder) {
    const PLDATransform plda(offlinetest::tinyModels().pldaRhoModel, {3.0, 4.0});
    EXPECT_EQ(plda.phiParameters(), (std::vector<double>{3.0, 4.0}));
    // The type is spelled out because `transform` also takes a single embedding, and bare braces
    // would not say which overload is meant.
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    // With batches of 32 these counts give one partial batch, a full batch followed by a single
    // row, and two full batches.
    for (std::size_t count : {1u, 33u, 64u}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<float>> embeddings;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<float> e(256, 0.0f);
            // Each input has one non-zero value, i + 1 at position i % 128, so every output row
            // can be traced to its input. Input 32, the first of the second batch, has 33 at
            // position 32 and must give 300 * 33 = 9900 there; a swapped or repeated batch would
            // show up at once.
            e[i % 128] = static_cast<float>(i + 1);
            embeddings.push_back(e);
        }
        const auto rho = plda.transform(embeddings);
        ASSERT_EQ(rho.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(rho[i].size(), 128u);
            EXPECT_DOUBLE_EQ(rho[i][i % 128], 300.0 * static_cast<double>(i + 1));
            EXPECT_DOUBLE_EQ(rho[i][(i + 1) % 128], 0.0);
        }
    }
    std::vector<std::vector<float>> bad(6, std::vector<float>(256, 0.0f));
    // The short row is the fifth of six, so checking only the first row would not be enough. One
    // bad row rejects the whole call.
    bad[4].resize(192);
    auto e = caught<OfflineDiarizationError>([&] { plda.transform(bad); });
    EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
    EXPECT_EQ(e.detail(), "Expected 256-dim embeddings, got 192");
    // The overload for one embedding has its own message, with "embedding" in the singular.
    e = caught<OfflineDiarizationError>([&] { plda.transform(std::vector<float>(10, 1.0f)); });
    EXPECT_EQ(e.detail(), "Expected 256-dim embedding, got 10");
    EXPECT_EQ(plda.transform(std::vector<float>(256, 0.01f)).size(), 128u);
}

TEST(OfflinePLDATransform, ShortOrMissingRhoOutputIsRejected) {
    testsupport::TempDirectory dir;
    // In the first round the output has the right name but half the width; in the second the name
    // is wrong too. Both must end in the same error.
    for (const std::string name : {"rho", "other"}) {
        SCOPED_TRACE(name);
        testsupport::ModelWriter w;
        auto e = w.input("embedding", "fp32", {-1, 256});
        // Allows 1 to 32 rows, in line with the batch size of the transform, so the two rows
        // passed below are accepted as input and the error can only come from the output.
        w.rangeDims("embedding", {{1, 32}, {256, 256}});
        // 64 values a row instead of 128.
        auto half = w.op("slice_by_size", {{"x", e}, {"begin", w.ints({0, 0})}, {"size", w.ints({-1, 64})}}, "fp32",
                         {-1, 64}, name);
        w.output(half);
        // The faulty model loads without complaint, and the transform can be built on it. The
        // output is checked only when a transform runs.
        const PLDATransform plda(ml::MLModel::load(w.write(dir / (name + ".mlmodelc"))), {});
        const auto error = caught<OfflineDiarizationError>(
            [&] { plda.transform(std::vector<std::vector<float>>(2, std::vector<float>(256, 1.0f))); });
        EXPECT_EQ(error.detail(), "PldaRho model did not produce rho output");
    }
}

TEST(OfflinePLDATransform, ScoreIsTheCosineOfEqualLengthRhoVectors) {
    std::vector<double> a(128), b(128, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i));
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    // A zero vector has no direction; the score is then 0 and not the NaN of a division by zero.
    EXPECT_EQ(PLDATransform::score(a, b), 0.0);
    // 127 values compared with themselves would have a cosine of 1. The score of 0 shows that
    // equal length is not enough: the vectors must also have the full 128 values.
    const std::vector<double> shorter(a.begin(), a.end() - 1);
    EXPECT_EQ(PLDATransform::score(shorter, shorter), 0.0);
    std::vector<double> minus = a;
    for (auto& v : minus) v = -v;
    EXPECT_NEAR(PLDATransform::score(a, minus), -1.0, 1e-12);
}
