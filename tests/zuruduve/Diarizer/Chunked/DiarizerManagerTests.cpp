// The chunked diarizer end to end on planted voices: a quiet and a loud
// voice become lasting speakers "1" and "2"; chunking, progress, the
// refusals, the debug view and the life cycle.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/Caught.hpp"
#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/zuruduve/Diarizer/Chunked/ChunkedModelFixture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Diarizer/Core/DiarizerManager.hpp"

using namespace zuruduve;
using testsupport::caught;
using chunkedtest::loudAmplitude;
using chunkedtest::quietAmplitude;

namespace {

// 25 s: quiet 0-4 s, loud 5-9 s; loud 11-14 s, quiet 15-19 s; quiet 20-23 s, loud 23-25 s.
std::vector<float> twoVoices() {
    // With 10 s chunks the cuts fall at 10 s, inside the silence from 9 to 11 s, and at 20 s,
    // where the quiet voice starts again after its gap. No planted turn is therefore split by a
    // chunk edge.
    return testsupport::plantedVoices({{4, quietAmplitude}, {1, 0}, {4, loudAmplitude}, {2, 0}, {3, loudAmplitude},
                                       {1, 0}, {4, quietAmplitude}, {1, 0}, {3, quietAmplitude}, {2, loudAmplitude}});
}

struct Turn {
    std::string id;
    float start, end;
};

std::vector<Turn> turns(const DiarizationResult& r) {
    std::vector<Turn> out;
    for (const auto& s : r.segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    return out;
}

// The shift is added to the wanted times, so one table serves runs with different start times. The
// size check has to come first: on a mismatch it leaves this helper before want[i] could read past
// its end. The calling test still goes on after such a failure.
void expectTurns(const DiarizationResult& r, const std::vector<Turn>& want, double shift = 0) {
    const auto got = turns(r);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        // Frame edges: within two frames of the planted boundary.
        EXPECT_NEAR(got[i].start, want[i].start + shift, 0.035) << i;
        EXPECT_NEAR(got[i].end, want[i].end + shift, 0.035) << i;
    }
}

// Ids follow the first appearance, so the quiet voice gets 1. The second chunk opens with the loud
// voice; numbering that began afresh in each chunk would call it 1 at 11 s and fail here.
const std::vector<Turn> plantedTurns = {{"1", 0, 4}, {"2", 5, 9},   {"2", 11, 14},
                                        {"1", 15, 19}, {"1", 20, 23}, {"2", 23, 25}};

struct DiarizerManagerHubTest : hubtest::HubTest {};

}  // namespace

TEST_F(DiarizerManagerHubTest, TwoPlantedVoicesKeepTheirIdsAcrossChunksAndRuns) {
    testsupport::serveChunkedDiarizerModels(hub, {}, tmp / "staged");
    DiarizerManager diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.initialize(DiarizerModels::download(models / "speaker-diarization"));
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(logs.contains("EmbeddingExtractor initialized with embedding model", "Diarizer"));

    const auto audio = twoVoices();
    std::vector<double> progress;
    const auto first = diarizer.performCompleteDiarization(audio, 16000, 0, [&](double p) { progress.push_back(p); });
    // Each chunk reports the end of its step over the recording's length: 10 / 25, 20 / 25, then
    // 30 / 25 held at 1. The second 1.0 closes the run.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    expectTurns(first, plantedTurns);
    // Debug mode is off here, so the speaker database and the timings stay unset.
    EXPECT_FALSE(first.speakerDatabase);
    EXPECT_FALSE(first.timings);
    EXPECT_FALSE(first.chunkEmbeddings);
    EXPECT_EQ(diarizer.speakerManager().speakerCount(), 2);

    // A second run on the same diarizer, 30 s later: the same two speakers.
    const auto second = diarizer.performCompleteDiarization(audio, 16000, 30.0);
    // The start time moves the segments but not the matching: the turn from 5 to 9 s is expected
    // at 35 to 39 s, under the same id.
    expectTurns(second, plantedTurns, 30.0);
    EXPECT_EQ(diarizer.speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));

    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    // Cleanup leaves the extractor in place, so the two refusals below do not come from a missing
    // extractor.
    EXPECT_TRUE(diarizer.embeddingExtractor());
    EXPECT_EQ(caught<DiarizerError>([&] { diarizer.performCompleteDiarization(audio); }).kind(),
              DiarizerError::Kind::notInitialized);
    EXPECT_EQ(caught<DiarizerError>([&] { diarizer.extractSpeakerEmbedding(audio); }).kind(),
              DiarizerError::Kind::notInitialized);
}

TEST(DiarizerManager, ChunkDurationRoundingAndTheRefusals) {
    const auto audio = twoVoices();
    // A new diarizer for each call keeps the speakers found under one configuration from changing
    // the ids of the next. The progress list is returned too, because it reveals the step between
    // chunks.
    auto run = [&](float duration, float overlap, std::int64_t rate = 16000) {
        DiarizerConfig config;
        config.chunkDuration = duration;
        config.chunkOverlap = overlap;
        DiarizerManager d(config);
        d.initialize(chunkedtest::tinyModels());
        std::vector<double> progress;
        auto r = d.performCompleteDiarization(audio, rate, 0, [&](double p) { progress.push_back(p); });
        return std::make_pair(r, progress);
    };
    // 10.4 s is accepted while 10.5 s is refused below, so the limit applies to the duration
    // rounded to whole seconds. Progress growing by 0.4 of 25 s shows a step of 10 s.
    const auto [rounded, progress] = run(10.4f, 0.4f);
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    expectTurns(rounded, plantedTurns);

    const auto refused = [&](float duration, float overlap, std::int64_t rate, const std::string& message) {
        EXPECT_EQ(caught<DiarizerError>([&] { run(duration, overlap, rate); }), DiarizerError::processingFailed(message))
            << duration << " " << overlap << " " << rate;
    };
    refused(10.5f, 0, 16000, "Chunks longer than 10 s are not supported");
    refused(30.0f, 0, 16000, "Chunks longer than 10 s are not supported");
    refused(10.0f, 0, 8000, "Sample rate must be 16000");
    refused(10.0f, 0, 0, "Sample rate must be 16000");
    // An overlap equal to the chunk gives a step of 10 - 10 = 0, which would never advance through
    // the audio.
    refused(10.0f, 10.0f, 16000, "Invalid chunk configuration");
    // 0.4 s rounds to 0 and would leave a chunk without length.
    refused(0.4f, 0, 16000, "Invalid chunk configuration");
    refused(std::nanf(""), 0, 16000, "Invalid chunk configuration");
    refused(10.0f, INFINITY, 16000, "Invalid chunk configuration");
    // 3e38 is still a finite float, so a check for infinity alone lets it through, but no 64-bit
    // integer can hold that many samples.
    refused(10.0f, 3e38f, 16000, "Invalid chunk configuration");

    // An overlap beyond the chunk gives no chunk at all.
    const auto [none, once] = run(10.0f, 12.0f);
    // The step is 10 - 12 = -2 s. Unlike a step of 0 this is not refused: the run ends with no
    // segments and just the closing progress report.
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(once, std::vector<double>{1.0});
    // Overlapping chunks every 8 s.
    const auto [overlapping, steps] = run(10.0f, 2.0f);
    // Chunks start at 0, 8, 16 and 24 s. Their steps end at 8 / 25, 16 / 25, 24 / 25 and 32 / 25,
    // the last held at 1, and the closing 1.0 follows.
    EXPECT_EQ(steps, (std::vector<double>{0.32, 0.64, 0.96, 1.0, 1.0}));
    // Speech inside an overlap is seen by two chunks, such as the quiet voice from 16 to 18 s, so
    // there are more segments than planted turns.
    EXPECT_GT(overlapping.segments.size(), plantedTurns.size());
}

TEST(DiarizerManager, DebugViewEmptyRecordingAndKnownSpeakers) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager d(config);
    const auto models = chunkedtest::tinyModels();
    d.initialize(models);
    std::vector<double> progress;
    const auto empty = d.performCompleteDiarization({}, 16000, 0, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_TRUE(empty.segments.empty());
    ASSERT_TRUE(empty.timings);
    EXPECT_EQ(empty.timings->segmentationSeconds(), 0.0);
    // The compilation time is taken over from the loaded models, so it is reported even when no
    // chunk has run.
    EXPECT_EQ(empty.timings->modelCompilationSeconds(), models.compilationDuration);
    ASSERT_TRUE(empty.speakerDatabase);
    EXPECT_TRUE(empty.speakerDatabase->empty());

    // A preloaded speaker keeps its id and numbering continues after it.
    testsupport::ChunkedDiarizerModelSet set;
    // The fixture's direction is that of the loud voice; the quiet voice points the opposite way.
    // Only the quiet voice is therefore new, and it gets 5 + 1 = 6.
    d.initializeKnownSpeakers({Speaker(std::string("5"), std::nullopt, set.direction(), 10.0f)});
    const auto r = d.performCompleteDiarization(twoVoices());
    ASSERT_TRUE(r.timings);
    EXPECT_GT(r.timings->segmentationSeconds(), 0.0);
    EXPECT_GT(r.timings->embeddingExtractionSeconds(), 0.0);
    // The samples are handed over in memory, so no loading time is counted.
    EXPECT_EQ(r.timings->audioLoadingSeconds(), 0.0);
    ASSERT_TRUE(r.speakerDatabase);
    EXPECT_EQ(r.speakerDatabase->size(), 2u);
    std::set<std::string> ids;
    for (const auto& s : r.segments) ids.insert(s.speakerId());
    EXPECT_EQ(ids, (std::set<std::string>{"5", "6"}));  // the loud voice is the known one
    // The quiet voice speaks first, so the first segment carries the new id and not the preloaded
    // one.
    EXPECT_EQ(r.segments.front().speakerId(), "6");
}

TEST(DiarizerManager, WholeClipEmbedding) {
    DiarizerManager d;
    EXPECT_EQ(caught<DiarizerError>([&] { d.extractSpeakerEmbedding(std::vector<float>(100)); }).kind(),
              DiarizerError::Kind::notInitialized);
    d.initialize(chunkedtest::tinyModels());
    // 3 s of the quiet voice, repeated to 10 s: the quiet direction.
    const auto e = d.extractSpeakerEmbedding(testsupport::plantedVoices({{3, quietAmplitude}}));
    ASSERT_EQ(e.size(), 256u);
    testsupport::ChunkedDiarizerModelSet set;
    const auto dir = set.direction();
    double dot = 0, norm = 0;
    // Only e is divided by its length below, so the result is a cosine, and can reach -1, only
    // while dir has unit length.
    for (std::size_t i = 0; i < 256; ++i) dot += e[i] * dir[i], norm += e[i] * e[i];
    EXPECT_NEAR(dot / std::sqrt(norm), -1.0, 1e-4);
    // Extracting an embedding does not register a speaker.
    EXPECT_EQ(d.speakerManager().speakerCount(), 0);

    // A segmentation model that declares no "segments" shape.
    testsupport::TempDirectory dir2;
    set.segmentationOutput = "scores";
    auto models = chunkedtest::tinyModels();
    // Only the segmentation model is swapped. The embedding model stays valid, so the failure
    // below can come only from the missing output shape.
    models.segmentationModel = ml::MLModel::load(set.writeSegmentation(dir2 / "seg.mlmodelc"));
    d.initialize(models);
    // The frame count is read from the declared output shape, and without it extraction stops with
    // an error instead of assuming a count.
    EXPECT_EQ(caught<DiarizerError>([&] { d.extractSpeakerEmbedding(std::vector<float>(100)); }),
              DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape"));
}
