// Long audio end to end on the synthetic set: planted speech of any length
// comes back as the planted text, with every word once and at its frame,
// from memory and from a memory-mapped file.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/ASR/LongAudio/LongAudioSets.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"

using namespace zuruduve;
using longaudiotest::configWith;
using longaudiotest::speakingSet;
using testsupport::PlantedSpeech;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;

namespace {

// Records the chunk windows read (every read longer than 3200 samples).
class RecordingSource final : public AudioSampleSource {
public:
    explicit RecordingSource(std::vector<float> samples) : inner_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        if (count > 3200) {
            std::lock_guard lock(mutex_);
            windows_.emplace_back(offset, offset + count);
        }
        inner_.copySamples(destination, offset, count);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    ArrayAudioSampleSource inner_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> windows_;
};

class LongAudio : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment delay_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

// Every planted token once, in order, at its frame with its confidence (or
// within `tolerance` seconds, when a token may carry its twin's timing).
void expectPlanted(const ASRResult& r, const PlantedSpeech& speech, double tolerance = 1e-9) {
    EXPECT_EQ(r.text, speech.text);
    ASSERT_TRUE(r.tokenTimings);
    ASSERT_EQ(r.tokenTimings->size(), speech.tokens.size());
    for (std::size_t i = 0; i < speech.tokens.size(); ++i) {
        const TokenTiming& t = (*r.tokenTimings)[i];
        const PlantedToken& p = speech.tokens[i];
        ASSERT_EQ(t.tokenId, p.tokenId) << "token " << i;
        ASSERT_NEAR(t.startTime, static_cast<double>(std::max<std::int64_t>(p.frame - 1, 0)) * 0.08, tolerance)
            << "token " << i;
        if (tolerance < 0.08) {
            EXPECT_FLOAT_EQ(t.confidence, SyntheticParakeet::probability(p.confidenceLevel)) << "token " << i;
        }
    }
}

std::filesystem::path writeWav(const testsupport::TempDirectory& dir, const std::string& name,
                               const std::vector<float>& samples) {
    const auto bytes = AudioWAV::data(samples, 16000, false);
    const auto path = dir / name;
    testsupport::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

}  // namespace

TEST_F(LongAudio, PlantedSpeechComesBackWordForWordFromMemory) {
    struct Case {
        std::int64_t samples;
        unsigned seed;
    };
    // 15.01 s (two chunks), 28 s (the voice program's longest utterance), 2 min.
    for (const Case& c : {Case{240160, 11}, Case{448000, 12}, Case{1920000, 13}}) {
        SCOPED_TRACE(c.samples);
        const PlantedSpeech speech = PlantedSpeech::make(c.samples, c.seed);
        AsrManager manager(configWith(4), speakingSet());
        TdtDecoderState state(2);
        const ASRResult r = manager.transcribe(speech.samples, state);
        expectPlanted(r, speech);
        EXPECT_DOUBLE_EQ(r.duration, static_cast<double>(c.samples) / 16000.0);
        // The long path uses states of its own.
        EXPECT_FALSE(state.lastToken);
    }
}

TEST_F(LongAudio, PlantedSpeechComesBackWordForWordFromAMappedFile) {
    testsupport::TempDirectory dir("long-audio-files");
    AsrManager manager(configWith(4), speakingSet());
    // Through the mapped source at every length: one chunk, two, many.
    for (const auto& [samples, seed] : {std::pair<std::int64_t, unsigned>{160000, 21}, {240160, 22}, {448000, 23}}) {
        SCOPED_TRACE(samples);
        const PlantedSpeech speech = PlantedSpeech::make(samples, seed);
        TdtDecoderState state(2);
        expectPlanted(manager.transcribeDiskBacked(writeWav(dir, std::to_string(samples) + ".wav", speech.samples), state),
                      speech);
    }
    // A file above the streaming threshold takes the mapped path by itself.
    const PlantedSpeech speech = PlantedSpeech::make(1920000, 24);
    TdtDecoderState state(2);
    expectPlanted(manager.transcribe(writeWav(dir, "two-minutes.wav", speech.samples), state), speech);
}

TEST_F(LongAudio, MelContextChunksDecodeTheirLastFrameAtItsTime) {
    // v2 lays chunks out with one frame of mel context before each; the last
    // frame of the audio (249 of 320000 samples) carries a word.
    std::vector<PlantedToken> tokens;
    for (std::int64_t f = 3; f < 245; f += 4) tokens.emplace_back(100 + f % 500, f, 1, 18, SyntheticParakeet::anyContext);
    tokens.emplace_back(777, 249, 1, 19);
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, 320000, AsrModelVersion::v2);
    AsrManager manager(configWith(2), speakingSet(AsrModelVersion::v2));
    ASSERT_TRUE(manager.melChunkContext());
    TdtDecoderState state(2);
    expectPlanted(manager.transcribe(speech.samples, state), speech);

    const PlantedSpeech longer = PlantedSpeech::make(448000, 31, AsrModelVersion::v2);
    TdtDecoderState other(2);
    expectPlanted(manager.transcribe(longer.samples, other), longer);
}

TEST_F(LongAudio, OneWorkerOrFourGiveTheSameTranscript) {
    const PlantedSpeech speech = PlantedSpeech::make(1920000, 41);
    std::optional<ASRResult> previous;
    for (std::int64_t workers : {0, 1, 4}) {
        SCOPED_TRACE(workers);
        AsrManager manager(configWith(workers), speakingSet());
        testsupport::LogCapture log;
        TdtDecoderState state(2);
        ASRResult r = manager.transcribe(speech.samples, state);
        expectPlanted(r, speech);
        EXPECT_EQ(log.contains("ChunkProcessor using worker pool of size 4", "ChunkProcessor"), workers == 4);
        EXPECT_EQ(log.contains("ChunkProcessor using worker pool of size"), workers == 4);
        r.processingTime = 0;
        if (previous) {
            EXPECT_EQ(r, *previous);
        }
        previous = r;
    }
}

TEST_F(LongAudio, ProgressIsReportedForEveryChunkButTheLast) {
    // Speech to the very end, so that the last chunk reaches it.
    auto tokens = PlantedSpeech::make(1920000, 51).tokens;
    while (tokens.back().frame >= 1496) tokens.pop_back();
    tokens.emplace_back(123, 1499, 1, 18);
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, 1920000);
    const RecordingSource source(speech.samples);
    const ChunkProcessor processor(source, source.sampleCount());
    AsrManager manager(configWith(3, false), speakingSet());
    std::vector<double> reported;
    const ASRResult r = processor.process(manager, std::chrono::steady_clock::now(),
                                          [&](double p) { reported.push_back(p); }, std::nullopt);
    expectPlanted(r, speech);
    const auto windows = source.windows();
    ASSERT_GE(windows.size(), 9u);
    ASSERT_EQ(reported.size(), windows.size() - 1);
    for (std::size_t i = 0; i + 1 < windows.size(); ++i)
        EXPECT_DOUBLE_EQ(reported[i], static_cast<double>(windows[i].second) / 1920000.0) << i;
    EXPECT_EQ(windows.back().second, 1920000);
}

TEST_F(LongAudio, SpeechThatEndsInTheFirstChunkDecodesOnlyThatChunk) {
    const PlantedSpeech head = PlantedSpeech::make(16000 * 9, 61);
    std::vector<float> samples = head.samples;
    samples.resize(320000, 0.0f);
    const RecordingSource source(samples);
    const ChunkProcessor processor(source, source.sampleCount());
    AsrManager manager(configWith(4), speakingSet());
    testsupport::LogCapture log;
    int calls = 0;
    expectPlanted(processor.process(manager, std::chrono::steady_clock::now(), [&](double) { ++calls; }, std::nullopt),
                  head);
    // Chunk 0 in full; the next chunk would reach the end and starts after the speech.
    EXPECT_EQ(source.windows(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 239360}}));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(log.contains("Seam-gap repair"));
}

TEST_F(LongAudio, SilenceGivesAnEmptyTranscript) {
    AsrManager manager(configWith(4), speakingSet());
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(std::vector<float>(500000, 0.0f), state);
    EXPECT_EQ(r.text, "");
    ASSERT_TRUE(r.tokenTimings);
    EXPECT_TRUE(r.tokenTimings->empty());
    EXPECT_FLOAT_EQ(r.confidence, 0.1f);
}

TEST_F(LongAudio, CancellationStopsDispatchingAndEveryRunningChunk) {
    const PlantedSpeech speech = PlantedSpeech::make(16000 * 180, 71);
    const RecordingSource source(speech.samples);
    const ChunkProcessor processor(source, source.sampleCount());
    AsrManager manager(configWith(4), speakingSet());
    const platform::system::CancellationToken token;
    platform::system::CancellationScope scope(token);
    int reports = 0;
    // Three chunks are in flight on three workers when the caller cancels.
    EXPECT_THROW(processor.process(
                     manager, std::chrono::steady_clock::now(),
                     [&](double) {
                         if (++reports == 3) token.cancel();
                     },
                     std::nullopt),
                 CancellationError);
    EXPECT_EQ(source.windows().size(), 3u);
    EXPECT_EQ(reports, 3);
}

TEST_F(LongAudio, CancellingATranscriptionEndsItsProgressStreamWithTheError) {
    const PlantedSpeech speech = PlantedSpeech::make(16000 * 600, 81);
    AsrManager manager(configWith(4), speakingSet());
    auto stream = manager.transcriptionProgressStream();
    const platform::system::CancellationToken token;
    std::exception_ptr failure;
    std::thread worker([&] {
        platform::system::CancellationScope scope(token);
        TdtDecoderState state(2);
        try {
            manager.transcribe(speech.samples, state);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    bool failed = false;
    try {
        for (double p : *stream) {
            if (p > 0) token.cancel();
        }
    } catch (const CancellationError&) {
        failed = true;
    }
    worker.join();
    EXPECT_TRUE(failed);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

TEST_F(LongAudio, AnHourOfSpeechComesBackWordForWord) {
    const PlantedSpeech speech = PlantedSpeech::make(16000 * 3600, 91);
    AsrManager manager(configWith(4), speakingSet());
    TdtDecoderState state(2);
    // Somewhere in an hour a seam aligns a word piece with its twin a few
    // frames later (both within the match tolerance): the text stays right,
    // the piece keeps its twin's time and confidence.
    expectPlanted(manager.transcribe(speech.samples, state), speech, 0.5);
}
