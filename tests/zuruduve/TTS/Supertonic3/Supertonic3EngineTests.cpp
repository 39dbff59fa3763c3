/*
 * Exercises Supertonic-3 from model files to finished speech against a fake hub. The first group
 * works on the store and the downloader: the store fetches or finds a repository, reads its
 * configuration and opens estimator buckets on demand, while voice styles are fetched separately.
 * The engine group goes through the manager, which must be initialized before synthesize() and
 * which splits text into chunks, renders them and joins the samples. A test either serves the
 * repository from the hub, so that a load downloads it, or writes it to the folder, so that a load
 * can run without requests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Unicode.hpp"
#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/Supertonic3/Supertonic3Fixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

using namespace zuruduve;
using namespace supertonic3test;
using Kind = Supertonic3Error::Kind;
namespace unicode = platform::system::unicode;

namespace {

using Estimator = Supertonic3VectorEstimator;

TEST_F(Supertonic3Test, StoreDownloadsLoadsAndPicksBuckets) {
    testsupport::serveSupertonic3Repository(hub);
    auto store = newStore();
    // Asking for the indexer path before the load is an error, so a caller cannot open a file that
    // has not been fetched.
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { store->unicodeIndexerURL(); }).kind(), Kind::notInitialized);
    store->loadIfNeeded();
    EXPECT_EQ(store->unicodeIndexerURL(), repoFolder() / "unicode_indexer.json");
    // Only the ane-int4 set was fetched: no plain or int8 estimator.
    EXPECT_TRUE(fs::exists(repoFolder() / "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder() / "VectorEstimator.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder() / "voice_styles"));
    struct Case {
        std::int64_t length, bucket;
    };
    // The smallest bucket that holds the length is chosen: 129 goes to 256 and 300 to 512. Zero
    // and negative lengths fall into the 128 bucket instead of failing.
    for (const Case& c : {Case{1, 128}, Case{128, 128}, Case{129, 256}, Case{256, 256}, Case{300, 512}, Case{512, 512},
                          Case{0, 128}, Case{-4, 128}}) {
        SCOPED_TRACE(c.length);
        const auto [model, padded] = store->vectorEstimator(c.length);
        EXPECT_EQ(padded, c.bucket);
        EXPECT_EQ(model.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    }
    // The loop above asked for 128 four times and for 256 and 512 twice each, so one load message
    // per bucket shows that opened models are kept.
    for (int bucket : {128, 256, 512})
        EXPECT_EQ(count("Supertonic3ModelStore",
                        "Loaded VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"),
                  1);
    // A fixed shape of 512 cannot hold frame 513, so the length is refused rather than cut.
    const auto e = testsupport::caught<Supertonic3Error>([&] { store->vectorEstimator(513); });
    EXPECT_EQ(std::string(e.what()),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a "
              "dynamic VectorEstimator");
    for (const auto& m : {store->textEncoder(), store->durationPredictor(), store->vocoder()})
        EXPECT_EQ(m.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    // A second load does nothing; unload keeps the folder and the configuration.
    hub.clearRequests();
    store->loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    store->unload();
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { store->textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(store->repoDir(), repoFolder());
    EXPECT_EQ(store->config(), Supertonic3Config::defaults());
}

TEST_F(Supertonic3Test, DynamicVariantsKeepTheLengthAndPresentFilesNeedNoRequest) {
    testsupport::writeSupertonic3Repository(repoFolder());
    for (auto option : {Estimator::dynamic(Supertonic3Quantization::int8), Estimator::fp16Dynamic()}) {
        auto store = newStore(option);
        store->loadIfNeeded();
        // A dynamic estimator needs no padding, so 777 comes back as 777, well past the 512 at
        // which the bucketed set stops.
        EXPECT_EQ(store->vectorEstimator(777).second, 777);
        EXPECT_EQ(store->vectorEstimator(777).first.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 assets found in cache at " + repoFolder().string()));
    // With every unit allowed, the variant narrows the choice: int8 dynamic goes to CPU and GPU,
    // the default bucketed set to CPU and Neural Engine, and fp16 keeps the request as it is. The
    // stores above asked for cpuOnly and kept it.
    EXPECT_EQ(Supertonic3ModelStore::vectorEstimatorComputeUnits(Estimator::dynamic(Supertonic3Quantization::int8),
                                                                 ml::MLComputeUnits::all),
              ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(Supertonic3ModelStore::vectorEstimatorComputeUnits(Estimator::defaultOption(), ml::MLComputeUnits::all),
              ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(Supertonic3ModelStore::vectorEstimatorComputeUnits(Estimator::fp16Dynamic(), ml::MLComputeUnits::all),
              ml::MLComputeUnits::all);
}

TEST_F(Supertonic3Test, ConfigFallbacks) {
    // The rows are a complete file, one without the ttl section, a sample rate of 0, and a rate
    // written as 22050.0, which counts as a whole number. The missing section and the zero rate
    // bring back the defaults, so 0 becomes 44100. In the second row the file's own rate equals
    // the default, so there the warning is what reveals the fallback.
    struct Case {
        std::optional<std::string> json;
        bool warns;
        std::int64_t sampleRate;
    };
    // (An absent file cannot be reached here: the hub's download verifies every required name.)
    for (const Case& c : {Case{"{\"ae\":{\"sample_rate\":16000,\"base_chunk_size\":512},\"ttl\":{\"chunk_compress_factor\":6,\"latent_dim\":24}}", false, 16000},
                          Case{"{\"ae\":{\"sample_rate\":44100,\"base_chunk_size\":512}}", true, 44100},
                          Case{"{\"ae\":{\"sample_rate\":0,\"base_chunk_size\":512},\"ttl\":{\"chunk_compress_factor\":6,\"latent_dim\":24}}", true, 44100},
                          Case{"{\"ae\":{\"sample_rate\":22050.0,\"base_chunk_size\":512},\"ttl\":{\"chunk_compress_factor\":6,\"latent_dim\":24}}", false, 22050}}) {
        SCOPED_TRACE(c.json.value_or("(none)"));
        // Each row starts from an empty folder and an empty log, so neither an old tts.json nor an
        // old warning can decide its result.
        fs::remove_all(repoFolder());
        logs.clear();
        testsupport::Supertonic3ModelOptions o;
        o.ttsJson = c.json;
        testsupport::writeSupertonic3Repository(repoFolder(), o);
        auto store = newStore(Estimator::fp16Dynamic());
        store->loadIfNeeded();
        EXPECT_EQ(store->config().ae.sampleRate, c.sampleRate);
        bool warned = false;
        // The reason for the failure stands between the parentheses and varies, so the message is
        // matched by its start and its ending phrase.
        for (const auto& e : logs.entries())
            warned |= e.message.rfind("Failed to decode tts.json (", 0) == 0 &&
                      e.message.find("); using compile-time defaults") != std::string::npos;
        EXPECT_EQ(warned, c.warns);
    }
}

TEST_F(Supertonic3Test, MissingAndBrokenModelsNameTheFile) {
    testsupport::writeSupertonic3Repository(repoFolder());
    // A truncated bundle (no coremldata.bin) is incomplete, so it is fetched again from the hub.
    testsupport::serveSupertonic3Repository(hub);
    fs::remove(repoFolder() / "Vocoder.mlmodelc" / "coremldata.bin");
    auto store = newStore();
    store->loadIfNeeded();
    EXPECT_TRUE(fs::exists(repoFolder() / "Vocoder.mlmodelc" / "coremldata.bin"));
    // A bucket whose program is damaged is reported as corrupted and not cached.
    testsupport::writeFile(repoFolder() / "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc/model.mil", "junk");
    // Buckets are opened on first use, so damage done after loadIfNeeded() is still noticed: 200
    // needs the 256 bucket, and 400 below needs the 512 one.
    auto e = testsupport::caught<Supertonic3Error>([&] { store->vectorEstimator(200); });
    EXPECT_EQ(e.kind(), Kind::corruptedModel);
    EXPECT_EQ(e.text(), "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    // The hub still serves this bundle, yet a loaded store reports its absence and does not fetch
    // it again.
    fs::remove_all(repoFolder() / "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc");
    e = testsupport::caught<Supertonic3Error>([&] { store->vectorEstimator(400); });
    EXPECT_EQ(e.kind(), Kind::modelFileNotFound);
    EXPECT_EQ(std::string(e.what()),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc");
}

TEST_F(Supertonic3Test, EachVariantFetchesItsOwnEstimator) {
    testsupport::serveSupertonic3Repository(hub);
    newStore(Estimator::dynamic(Supertonic3Quantization::int8))->loadIfNeeded();
    EXPECT_TRUE(fs::exists(repoFolder() / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder() / "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"));
    // Checked before the second store loads, because that store fetches exactly this bundle into
    // the same folder.
    EXPECT_FALSE(fs::exists(repoFolder() / "VectorEstimator.mlmodelc"));
    newStore(Estimator::fp16Dynamic())->loadIfNeeded();
    EXPECT_TRUE(fs::exists(repoFolder() / "VectorEstimator.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder() / "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"));
}

TEST_F(Supertonic3Test, CancellationIsNotADownloadFailure) {
    testsupport::serveSupertonic3Repository(hub);
    platform::system::CancellationToken token;
    // The token is cancelled before any work starts, and the scope applies it to the calls below.
    // Cancellation keeps its own error type, so a caller can tell a stop it asked for from a
    // failed transfer.
    token.cancel();
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(newStore()->loadIfNeeded(), CancellationError);
    EXPECT_THROW(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m1, models), CancellationError);
}

TEST_F(Supertonic3Test, DownloadFailureAndOffline) {
    // Nothing has been written to the folder, so both calls need the hub, and offline mode turns
    // that need into a download failure.
    HFClient::setOfflineMode(true);
    auto e = testsupport::caught<Supertonic3Error>([&] { newStore()->loadIfNeeded(); });
    EXPECT_EQ(e.kind(), Kind::downloadFailed);
    e = testsupport::caught<Supertonic3Error>(
        [&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2, models); });
    EXPECT_EQ(e.kind(), Kind::downloadFailed);
    EXPECT_EQ(e.text().rfind("voice F2: ", 0), 0u);
}

TEST_F(Supertonic3Test, VoiceStylesAreFetchedOneAtATime) {
    testsupport::serveSupertonic3Repository(hub);
    // F1 is served so that it could be fetched; its absence on disk later shows that asking for M1
    // brings M1 alone.
    hub.addFile(testsupport::kSupertonic3Repo, "voice_styles/F1.json", testsupport::supertonic3VoiceStyleJson(3));
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, models);
    EXPECT_EQ(style.name, "M1");
    EXPECT_TRUE(fs::exists(repoFolder() / "voice_styles/M1.json"));
    EXPECT_FALSE(fs::exists(repoFolder() / "voice_styles/F1.json"));
    for (const auto& r : hub.requestsMatching("/resolve/")) EXPECT_NE(r.path.find("M1.json"), std::string::npos) << r.path;
    hub.clearRequests();
    // The request list was just cleared, so finding it empty afterwards means that the second load
    // used the file on disk.
    EXPECT_EQ(Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, models).ttlValues, style.ttlValues);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 voice M1 found in cache"));
    // This error comes from looking for the file after the download step, so a fetch that brings
    // nothing is not taken for success.
    const auto e = testsupport::caught<Supertonic3Error>(
        [&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m5, models); });
    EXPECT_EQ(std::string(e.what()), "Supertonic3 download failed: voice M5 missing after download");
}

struct EngineTest : Supertonic3Test {
    // The manager comes back uninitialized; a test has to call initialize() before synthesize()
    // can succeed.
    std::unique_ptr<Supertonic3Manager> manager(Estimator option = Estimator::defaultOption()) const {
        return std::make_unique<Supertonic3Manager>(models, ml::MLComputeUnits::cpuOnly, option);
    }
};

TEST_F(EngineTest, SpeaksEnglishAndKoreanEndToEnd) {
    testsupport::serveSupertonic3Repository(hub);
    // Unlike the manager() helper, this factory returns an engine that is already loaded and
    // ready.
    auto m = Supertonic3Manager::downloadAndCreate(models, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: cpuOnly)"));
    const auto voice = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::defaultVoice, models);
    const auto en = m->synthesize("Hello world. This is a test of the engine.", "en", voice);
    EXPECT_FALSE(en.samples.empty());
    EXPECT_GT(en.duration, 0.05f);
    const auto ko = m->synthesize("안녕하세요. 만나서 반갑습니다.", "ko", voice, 3, 1.0f, 0.0f);
    EXPECT_FALSE(ko.samples.empty());
    // Every sample is finite audio of the tiny vocoder.
    EXPECT_TRUE(std::all_of(ko.samples.begin(), ko.samples.end(), [](float v) { return std::isfinite(v); }));
    // After cleanup() the same object refuses to speak, with the error it would give before
    // initialize().
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { m->synthesize("Hi", "en", voice); }).kind(),
              Kind::notInitialized);
}

TEST_F(EngineTest, ChunksAreJoinedWithSilence) {
    testsupport::Supertonic3ModelOptions o;
    testsupport::writeSupertonic3Repository(repoFolder(), o);
    auto m = manager(Estimator::dynamic(Supertonic3Quantization::int8));
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { m->synthesize("Hi", "en", style()); }).kind(),
              Kind::notInitialized);
    m->initialize();
    // Repeating the call on a ready engine must do no harm.
    m->initialize();
    // Blank lines separate the paragraphs and each becomes its own chunk, giving three chunks and
    // two gaps.
    const std::string text = "First paragraph here.\n\nSecond one now.\n\nAnd the third.";
    const auto chunks = Supertonic3Manager::chunksFor(text, "en");
    ASSERT_EQ(chunks.size(), 3u);
    // Single chunks, for their lengths (the tiny predictor is deterministic).
    std::vector<std::size_t> lengths;
    float durations = 0;
    for (const auto& c : chunks) {
        const auto r = m->synthesize(c, "en", style(), 1, 1.0f, 0.05f);
        lengths.push_back(r.samples.size());
        durations += r.duration;
    }
    // Silence goes between chunks and not after the last: 0.05 s at 44100 Hz is 2205 samples, and
    // two gaps add 0.1 s.
    const auto r = m->synthesize(text, "en", style(), 1, 1.0f, 0.05f);
    ASSERT_EQ(r.samples.size(), lengths[0] + lengths[1] + lengths[2] + 2 * 2205);
    EXPECT_NEAR(r.duration, durations + 0.1f, 1e-4);
    // The argument is the first sample of a gap. The second gap starts after the first chunk, the
    // first gap and the second chunk.
    auto zeros = [&](std::size_t from) {
        return std::all_of(r.samples.begin() + static_cast<std::ptrdiff_t>(from),
                           r.samples.begin() + static_cast<std::ptrdiff_t>(from + 2205), [](float v) { return v == 0.0f; });
    };
    EXPECT_TRUE(zeros(lengths[0]));
    EXPECT_TRUE(zeros(lengths[0] + 2205 + lengths[1]));
    // No silence, and a negative one: samples joined directly, the duration lowered per gap.
    EXPECT_EQ(m->synthesize(text, "en", style(), 1, 1.0f, 0.0f).samples.size(), lengths[0] + lengths[1] + lengths[2]);
    // Two gaps of -0.5 s each make up the 1.0 s taken off the duration.
    const auto neg = m->synthesize(text, "en", style(), 1, 1.0f, -0.5f);
    EXPECT_EQ(neg.samples.size(), lengths[0] + lengths[1] + lengths[2]);
    EXPECT_NEAR(neg.duration, durations - 1.0f, 1e-4);
    // NaN fails every ordered comparison and cannot become a sample count, so it has to end up as
    // no silence too.
    const auto nan = m->synthesize(text, "en", style(), 1, 1.0f, std::nanf(""));
    EXPECT_EQ(nan.samples.size(), lengths[0] + lengths[1] + lengths[2]);
}

TEST_F(EngineTest, TextAndLanguageErrorsComeBeforeAnyModel) {
    testsupport::writeSupertonic3Repository(repoFolder());
    auto m = manager();
    m->initialize();
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { m->synthesize(" \n\t ", "en", style()); }).kind(),
              Kind::emptyText);
    // Drops what initialize() may have logged, so that a message found below could come from the
    // refused call alone.
    logs.clear();
    const auto e = testsupport::caught<Supertonic3Error>([&] { m->synthesize("Hola amigo.", "zh", style()); });
    EXPECT_EQ(e.kind(), Kind::unsupportedLanguage);
    // No bucket was loaded for it.
    EXPECT_TRUE(messages("Supertonic3ModelStore").empty());
}

TEST_F(EngineTest, MalformedIndexerLeavesTheEngineUnready) {
    // An object, a fraction, a string element and text that is not JSON are each refused: the
    // indexer has to be an array of whole numbers.
    for (const std::string json : {"{\"a\":1}", "[1, 2.5]", "[1, \"x\"]", "not json"}) {
        SCOPED_TRACE(json);
        fs::remove_all(repoFolder());
        testsupport::Supertonic3ModelOptions o;
        o.indexerJson = json;
        testsupport::writeSupertonic3Repository(repoFolder(), o);
        auto m = manager();
        const auto e = testsupport::caught<Supertonic3Error>([&] { m->initialize(); });
        EXPECT_EQ(e.kind(), Kind::unicodeIndexerLoadFailed);
        EXPECT_FALSE(m->isAvailable());
    }
}

TEST(Supertonic3ChunkFit, LongKoreanKeepsEveryClosingTag) {
    // Hangul syllables become two or three jamo: 57 characters overflow 128 positions.
    std::string text;
    // Each repeat has 13 characters, 156 in all, and its spaces give the splitter places to cut.
    for (int i = 0; i < 12; ++i) text += "한국어 문장을 읽습니다 ";
    const auto chunks = Supertonic3Manager::chunksFor(text, "ko");
    ASSERT_GT(chunks.size(), 1u);
    // The table maps each code point below 0x1200 to itself. That range takes in the Hangul jamo
    // at 0x1100 to 0x11FF, so ids can be compared with characters directly.
    std::vector<std::int64_t> indexer(0x1200);
    for (std::size_t i = 0; i < indexer.size(); ++i) indexer[i] = static_cast<std::int64_t>(i);
    const Supertonic3UnicodeProcessor p{indexer};
    for (const auto& c : chunks) {
        const auto processed = Supertonic3UnicodeProcessor::preprocess(c, "ko");
        EXPECT_LE(unicode::scalars(processed).size(), 128u) << c;
        // The tags count towards the 128 positions, so a chunk has to leave room for them. The
        // closing tag is ASCII, so its five characters are also the last five bytes.
        EXPECT_EQ(processed.substr(processed.size() - 5), "</ko>");
        // The last id must be 62, the code of '>' in this table; another value would mean that
        // encoding lost the end of the closing tag.
        const auto ids = p.encode({c}, {"ko"}).ids[0];
        const auto n = unicode::scalars(processed).size();
        EXPECT_EQ(ids[n - 1], static_cast<std::int64_t>('>'));
    }
    // One word that cannot fit.
    std::string word;
    // Without a space there is nowhere to split, so 160 positions against a limit of 128 raise an
    // error instead of cutting the word.
    for (int i = 0; i < 50; ++i) word += "한";
    const auto e = testsupport::caught<Supertonic3Error>([&] { Supertonic3Manager::chunksFor(word, "ko"); });
    EXPECT_EQ(e.kind(), Kind::textTooLong);
    EXPECT_EQ(e.charCount(), 9 + 150 + 1);  // three jamo per syllable, the tags and "."
    EXPECT_EQ(e.maxLength(), 128);
}

}  // namespace
