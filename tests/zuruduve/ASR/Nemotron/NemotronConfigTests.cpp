// The Nemotron chunk sizes, the two metadata.json readers, prompt lookup and
// the mel front end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

// Every call writes the same path, so a config has to be read before the next one is written. The
// two readers do both in one step.
struct Metadata {
    testsupport::TempDirectory dir{"nemotron-config"};
    std::filesystem::path write(const std::string& json) {
        const auto path = dir / "metadata.json";
        testsupport::writeFile(path, json);
        return path;
    }
    NemotronStreamingConfig english(const std::string& json) { return NemotronStreamingConfig::fromFile(write(json)); }
    NemotronMultilingualStreamingConfig multilingual(const std::string& json) {
        return NemotronMultilingualStreamingConfig::fromFile(write(json));
    }
};

}  // namespace

TEST(NemotronChunkSize, CasesRawValuesReposAndSubdirectories) {
    // The order is part of the contract: longest chunk first.
    const auto& all = NemotronChunkSize::allCases();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], NemotronChunkSize::ms2240);
    EXPECT_EQ(all[2], NemotronChunkSize::ms560);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(2240), NemotronChunkSize(NemotronChunkSize::ms2240));
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize(NemotronChunkSize::ms1120));
    // A raw value must match a case exactly; 2000 is not rounded to a neighbour.
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(2000));
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(0));
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).repo(), Repo::nemotronStreaming2240);
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms1120).repo().folderName(), "nemotron-streaming/1120ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo().rawValue(),
              "Vuzudarad/nemotron-speech-streaming-en-0.6b-coreml/560ms");
}

TEST(NemotronStreamingConfig, DefaultsAreTheTwoSecondModel) {
    const NemotronStreamingConfig c;
    // 224 new frames and 9 cached ones make the total of 233. At 160 samples a frame, 224 frames
    // are 35840 samples, or 2.24 seconds at 16 kHz.
    EXPECT_EQ(c.chunkMelFrames, 224);
    EXPECT_EQ(c.totalMelFrames, 233);
    EXPECT_EQ(c.chunkSamples(), 35840);
    EXPECT_EQ(c.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    const NemotronMultilingualStreamingConfig m;
    // The multilingual default is half as long: 112 frames of 160 samples.
    EXPECT_EQ(m.chunkSamples(), 17920);
    EXPECT_EQ(m.blankIdx, 13087);
    EXPECT_EQ(m.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
}

TEST(NemotronStreamingConfig, MissingKeysTakeTheOneSecondFallbacks) {
    Metadata md;
    // This reader derives nothing from chunk_ms: the frame count stays at its own fallback of 112,
    // which is 1120 ms, even beside a chunk_ms of 560.
    const auto c = md.english(R"({"chunk_ms": 560})");
    EXPECT_EQ(c.chunkMs, 560);
    EXPECT_EQ(c.chunkMelFrames, 112);
    EXPECT_EQ(c.totalMelFrames, 121);

    // An empty object does not give the default-constructed config. Three fields take fallbacks
    // that differ from the member defaults.
    const auto empty = md.english("{}");
    NemotronStreamingConfig expected;
    expected.chunkMelFrames = 112;
    expected.chunkMs = 1120;
    expected.totalMelFrames = 121;
    EXPECT_EQ(empty, expected);

    const auto full = md.english(R"({"sample_rate": 16000, "mel_features": 80, "chunk_mel_frames": 56,
        "chunk_ms": 560, "pre_encode_cache": 9, "total_mel_frames": 65, "vocab_size": 500, "blank_idx": 500,
        "encoder_dim": 512, "decoder_hidden": 320, "decoder_layers": 1,
        "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [5, 6, 7, 8]})");
    EXPECT_EQ(full.melFeatures, 80);
    // 56 frames of 160 samples.
    EXPECT_EQ(full.chunkSamples(), 8960);
    EXPECT_EQ(full.blankIdx, 500);
    EXPECT_EQ(full.decoderLayers, 1);
    EXPECT_EQ(full.cacheTimeShape, (std::vector<std::int64_t>{5, 6, 7, 8}));
}

TEST(NemotronStreamingConfig, OnlyIntegralNumbersAreTaken) {
    Metadata md;
    // A number written 3.0 has an integral value and is taken. 3.5 is not truncated: like a string
    // or a boolean it counts as absent, and the fallback of 2 stays without an error.
    EXPECT_EQ(md.english(R"({"decoder_layers": 3.0})").decoderLayers, 3);
    EXPECT_EQ(md.english(R"({"decoder_layers": 3.5})").decoderLayers, 2);
    EXPECT_EQ(md.english(R"({"decoder_layers": "3"})").decoderLayers, 2);
    EXPECT_EQ(md.english(R"({"decoder_layers": true})").decoderLayers, 2);
    // One unfit element discards the whole array, so a shape is never a mix of file and fallback
    // values.
    EXPECT_EQ(md.english(R"({"cache_time_shape": [1, 2.5, 3, 4]})").cacheTimeShape,
              (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(md.english(R"({"cache_time_shape": "1,2,3,4"})").cacheTimeShape,
              (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(md.multilingual(R"({"num_prompts": 64.0})").numPrompts, 64);
}

TEST(NemotronStreamingConfig, FormatAndFileErrors) {
    Metadata md;
    // Valid JSON that is not an object gives an ASRError.
    auto e = caught<ASRError>([&] { md.english("[1, 2]"); });
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.detail(), "Invalid metadata.json format");
    e = caught<ASRError>([&] { md.multilingual("[1, 2]"); });
    EXPECT_EQ(e.detail(), "Invalid multilingual metadata.json format");
    // Malformed text and an absent file let the library's own exceptions through, so a caller who
    // catches ASRError alone misses both.
    EXPECT_THROW(md.english("{not json"), nlohmann::json::parse_error);
    EXPECT_THROW(NemotronStreamingConfig::fromFile(md.dir / "absent.json"), std::filesystem::filesystem_error);
}

TEST(NemotronStreamingConfig, ValuesNoModelCanHaveAreRejected) {
    struct Case {
        const char* json;
        // The key the message must name, which can differ from the key in the JSON.
        const char* key;
    };
    // A total of 5 is blamed on pre_encode_cache, because the fallback cache of 9 no longer fits
    // in it, while a total of 0 fails its own range first. In the last row the product of four
    // times 2^28 is 2^112, which would wrap to 0 in 64 bits, so an unchecked multiplication would
    // miss it.
    const Case cases[] = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -112})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 1048577})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 1e300})", "chunk_mel_frames"},
        {R"({"sample_rate": 0})", "sample_rate"},
        {R"({"mel_features": 0})", "mel_features"},
        {R"({"chunk_ms": 0})", "chunk_ms"},
        {R"({"total_mel_frames": 5})", "pre_encode_cache"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"total_mel_frames": 0})", "total_mel_frames"},
        {R"({"vocab_size": 0})", "vocab_size"},
        {R"({"blank_idx": 2147483648})", "blank_idx"},
        {R"({"blank_idx": -2147483649})", "blank_idx"},
        {R"({"encoder_dim": 0})", "encoder_dim"},
        {R"({"decoder_hidden": 2000000})", "decoder_hidden"},
        {R"({"decoder_layers": 0})", "decoder_layers"},
        {R"({"cache_channel_shape": [1, 24, 70]})", "cache_channel_shape"},
        {R"({"cache_channel_shape": [1, 24, 0, 1024]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [1, 24, -1024, 8]})", "cache_time_shape"},
        {R"({"cache_time_shape": [1024, 1024, 1024, 1]})", "cache_time_shape"},
        {R"({"cache_time_shape": [268435456, 268435456, 268435456, 268435456]})", "cache_time_shape"},
    };
    Metadata md;
    // Both readers must reject the same values and name the same key; their messages differ in one
    // word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto e = caught<ASRError>([&] { md.english(c.json); });
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(e.detail(), std::string("Invalid metadata.json value for ") + c.key);
        e = caught<ASRError>([&] { md.multilingual(c.json); });
        EXPECT_EQ(e.detail(), std::string("Invalid multilingual metadata.json value for ") + c.key);
    }
    // The largest values that are still allowed.
    const auto edge = md.english(R"({"chunk_mel_frames": 1048576, "pre_encode_cache": 0,
        "blank_idx": -2147483648, "cache_time_shape": [1, 1, 16384, 16384]})");
    // The limit of 2^20 is inclusive. The total stays at its fallback here, so a chunk longer than
    // the total is accepted.
    EXPECT_EQ(edge.chunkMelFrames, 1048576);
    // Zero is allowed for the cache, unlike the other frame counts.
    EXPECT_EQ(edge.preEncodeCache, 0);
    // The blank index may be negative down to the smallest 32-bit integer.
    EXPECT_EQ(edge.blankIdx, -2147483648LL);
}

TEST(NemotronMultilingualStreamingConfig, DerivedFallbacks) {
    Metadata md;
    auto c = md.multilingual(R"({"chunk_mel_frames": 56})");
    // Here the missing values follow from the chunk: 56 frames of 10 ms are 560 ms, and 56 + 9
    // gives the total of 65.
    EXPECT_EQ(c.chunkMs, 560);
    EXPECT_EQ(c.totalMelFrames, 65);
    // The constant 9, whatever the cache says.
    c = md.multilingual(R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})");
    EXPECT_EQ(c.totalMelFrames, 65);
    EXPECT_EQ(c.preEncodeCache, 4);
    // A missing blank index takes the vocabulary size, the index just after the last token.
    c = md.multilingual(R"({"vocab_size": 500})");
    EXPECT_EQ(c.blankIdx, 500);
    EXPECT_EQ(c.vocabSize, 500);
    // An explicit 0 is a value, not a missing key.
    c = md.multilingual(R"({"vocab_size": 500, "blank_idx": 0})");
    EXPECT_EQ(c.blankIdx, 0);
    // Unlike the English reader, an empty object here equals the member defaults.
    EXPECT_EQ(md.multilingual("{}"), NemotronMultilingualStreamingConfig());
}

TEST(NemotronMultilingualStreamingConfig, PromptsAndLanguageTags) {
    Metadata md;
    auto c = md.multilingual(R"({"prompt_dictionary": {"en": 3, "de": 4.0}, "lang_tag_token_ids": [5, 5, 7],
        "default_prompt_id": 9, "num_prompts": 16})");
    // The file's entries replace the default dictionary, so auto is gone unless the file lists it.
    EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"en", 3}, {"de", 4}}));
    EXPECT_EQ(c.langTagTokenIds, (std::set<std::int64_t>{5, 7}));
    EXPECT_EQ(c.defaultPromptId, 9);
    EXPECT_EQ(c.numPrompts, 16);

    // The string "4" discards the whole dictionary, en and de included, and the default comes
    // back. A bad token id in the list below empties the set in the same way.
    c = md.multilingual(R"({"prompt_dictionary": {"en": 3, "fr": "4", "de": 5}})");
    EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    c = md.multilingual(R"({"lang_tag_token_ids": [5, "7"]})");
    EXPECT_TRUE(c.langTagTokenIds.empty());

    struct Case {
        const char* json;
        const char* key;
    };
    // A wrong type falls back quietly, but an integral number outside its range is an error.
    // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
    const Case rejected[] = {
        {R"({"prompt_dictionary": {"en": 4294967296}})", "prompt_dictionary"},
        {R"({"lang_tag_token_ids": [1, 2147483648]})", "lang_tag_token_ids"},
        {R"({"default_prompt_id": 3000000000})", "default_prompt_id"},
        {R"({"num_prompts": 0})", "num_prompts"},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.json);
        const auto e = caught<ASRError>([&] { md.multilingual(r.json); });
        EXPECT_EQ(e.detail(), std::string("Invalid multilingual metadata.json value for ") + r.key);
    }
}

TEST(NemotronMultilingualStreamingConfig, PromptLookup) {
    NemotronMultilingualStreamingConfig c;
    c.promptDictionary = {{"en", 3}, {"pt-BR", 9}, {"auto", 101}, {"en-GB", 4}};
    // Set apart from the 101 of auto, so the cases show that an unknown language gets this id and
    // not the auto entry.
    c.defaultPromptId = 77;
    struct Case {
        std::optional<std::string> language;
        std::int64_t id;
    };
    // Case and the choice of underscore or hyphen do not matter. A full match wins, so EN-gb gives
    // 4 and not the 3 of en; without one the language part decides, so en-US gives 3. Empty parts
    // are passed over: -en-US still finds en, while a lone hyphen has no part left and takes the
    // default.
    const Case cases[] = {
        {"en", 3},     {"EN", 3},     {"en-US", 3}, {"pt_br", 9},       {"pt-br", 9}, {"EN-gb", 4},
        {"en_GB", 4},  {"xx", 77},    {"", 77},     {std::nullopt, 77}, {"-", 77},    {"-en-US", 3},
        {"auto", 101}, {"AUTO", 101},  {"en-", 3},   {"pt_BR", 9},
    };
    for (const auto& k : cases) {
        // A missing language is printed as (none) to tell it from the empty string in a failure
        // trace.
        SCOPED_TRACE(k.language.value_or("(none)"));
        EXPECT_EQ(c.promptId(k.language), k.id);
    }
}

TEST(NemotronMelExtractor, SilenceGivesTheLogFloorAndNothingGivesOneZeroFrame) {
    const NemotronMelExtractor extractor(128);
    EXPECT_EQ(extractor.hopLength(), 160);
    const std::vector<float> zeros(35840, 0.0f);
    const auto mel = extractor.melSpectrogram(zeros);
    // 35840 samples hold 224 hops of 160, and one more frame makes 225. The shorter inputs below
    // follow suit: 112 + 1 and 56 + 1.
    ASSERT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 128, 225}));
    // The floor is added before the logarithm, so silence gives log(2^-24), about -16.64, and not
    // minus infinity.
    const float floor = std::log(0x1p-24f);
    // An assertion that stops at the first miss keeps a failure from printing 28,800 lines.
    for (std::int64_t i = 0; i < mel.count(); ++i) ASSERT_NEAR(mel.value(i), floor, 1e-4) << i;

    // No samples still give one frame, filled with plain 0 and not with the log floor, so code
    // that takes silence to be the floor must treat this case apart.
    const auto empty = extractor.melSpectrogram({});
    ASSERT_EQ(empty.shape(), (std::vector<std::int64_t>{1, 128, 1}));
    for (std::int64_t i = 0; i < empty.count(); ++i) ASSERT_EQ(empty.value(i), 0.0);

    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(17920, 0.0f)).shape()[2], 113);
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(8960, 0.0f)).shape()[2], 57);
    EXPECT_THROW(NemotronMelExtractor(0), std::invalid_argument);
}

TEST(NemotronMelExtractor, BinMajorLayoutMatchesTheSharedSpectrogram) {
    // A tone, so that bins and frames differ.
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.001f * static_cast<float>(i % 7);
    const NemotronMelExtractor extractor(128);
    const auto mel = extractor.melSpectrogram(samples);
    // These settings have to equal the ones the extractor uses inside; a change there needs the
    // same change here.
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto frameMajor = reference.computeFlatTransposed(samples, 0.0f);
    const std::int64_t frames = frameMajor.numFrames;
    // Must hold before the loop, whose indices into both arrays are built from this frame count.
    ASSERT_EQ(mel.shape()[2], frames);
    // The extractor stores one bin's frames together, the reference one frame's bins. With 26
    // frames, bin 2 of frame 3 is element 2 * 26 + 3 = 55 in the first and 3 * 128 + 2 = 386 in
    // the second.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t m = 0; m < 128; ++m)
            ASSERT_FLOAT_EQ(static_cast<float>(mel.value(m * frames + f)),
                            frameMajor.mel[static_cast<std::size_t>(f * 128 + m)]);
    // A copy shares the engine and gives the same result.
    const NemotronMelExtractor copy = extractor;
    EXPECT_FLOAT_EQ(static_cast<float>(copy.melSpectrogram(samples).value(5)), static_cast<float>(mel.value(5)));
}
