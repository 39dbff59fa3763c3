/*
 * Writes a miniature LuxTTS repository whose models replace each network with simple arithmetic,
 * so a test can predict embeddings, velocities and audio from the options. The three model writers
 * work alone, the repository writer lays their bundles out in folders, and the serving function
 * copies that tree into a fake hub. The fixed sizes below are shared, so the text encoder, decoder
 * and vocoder agree on 100 channels.
 */
#include "tests/support/LuxTtsTestModels.hpp"

#include <vector>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kTokens = 256;
constexpr std::int64_t kFrames = 1024;
constexpr std::int64_t kDim = 100;

}  // namespace

std::string luxTtsDefaultTokensTxt() {
    std::string s = "_\t0\n";
    // "a" gets 1 and "z" gets 26; the space follows as 27.
    for (int i = 0; i < 26; ++i) s += std::string(1, static_cast<char>('a' + i)) + "\t" + std::to_string(i + 1) + "\n";
    return s + " \t27\n";
}

fs::path writeLuxTtsTextEncoder(const fs::path& bundle, const LuxTtsModelOptions& o) {
    ModelWriter w;
    auto tokens = w.input("tokens", "int32", {1, kTokens});
    auto mask = w.input("padding_mask", "fp32", {1, kTokens});
    std::vector<float> table(static_cast<std::size_t>(o.vocabulary * kDim));
    // Every id and channel gets a predictable value: with the default scale, id 2 at channel 5
    // holds 0.01 x 3 + 0.005 = 0.035.
    for (std::int64_t i = 0; i < o.vocabulary; ++i)
        for (std::int64_t c = 0; c < kDim; ++c)
            table[static_cast<std::size_t>(i * kDim + c)] =
                o.embedScale * static_cast<float>(i + 1) + 0.001f * static_cast<float>(c);
    auto emb = w.constant("embedding", "fp32", {o.vocabulary, kDim}, table);
    // Token ids index the table rows, so they must stay below `vocabulary`; the default tokens end
    // at 27, well under 64.
    auto rows = w.op("gather", {{"x", emb}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens, kDim});
    // Times 0 the mask takes part in the graph, yet finite mask values leave the embeddings
    // unchanged.
    auto maskZero = w.op("mul", {{"x", mask}, {"y", w.scalar(0)}}, "fp32", {1, kTokens});
    // The added last axis lets the mask broadcast over the channels.
    auto maskCol = w.op("expand_dims", {{"x", maskZero}, {"axes", w.ints({2})}}, "fp32", {1, kTokens, 1});
    if (o.float16Embeds) {
        auto sum = w.op("add", {{"x", rows}, {"y", maskCol}}, "fp32", {1, kTokens, kDim});
        w.output(w.op("cast", {{"x", sum}, {"dtype", w.string("fp16")}}, "fp16", {1, kTokens, kDim}, "token_embeds"));
    } else {
        w.output(w.op("add", {{"x", rows}, {"y", maskCol}}, "fp32", {1, kTokens, kDim}, "token_embeds"));
    }
    return w.write(bundle);
}

fs::path writeLuxTtsFmDecoder(const fs::path& bundle, const LuxTtsModelOptions& o) {
    ModelWriter w;
    w.input("t", "fp32", {1});
    auto x = w.input("x", "fp32", {1, kFrames, kDim});
    w.input("text_condition", "fp32", {1, kFrames, kDim});
    auto speech = w.input("speech_condition", "fp32", {1, kFrames, kDim});
    w.input("guidance_scale", "fp32", {1});
    w.input("padding_mask", "fp32", {1, kFrames});
    // Zero velocity leaves x where it is. Otherwise x + v equals the speech condition: x 0.2 and
    // speech 0.5 give 0.3.
    if (o.velocity == LuxTtsModelOptions::Velocity::zero)
        w.output(w.op("mul", {{"x", x}, {"y", w.scalar(0)}}, "fp32", {1, kFrames, kDim}, "v"));
    else
        w.output(w.op("sub", {{"x", speech}, {"y", x}}, "fp32", {1, kFrames, kDim}, "v"));
    return w.write(bundle);
}

fs::path writeLuxTtsVocoder(const fs::path& bundle, std::int64_t bucket, const LuxTtsModelOptions& o) {
    ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, kDim, bucket});
    auto first = w.op("slice_by_index", {{"x", mel}, {"begin", w.ints({0, 0, 0})},
                                         {"end", w.ints({1, 1, static_cast<std::int32_t>(bucket)})}},
                      "fp32", {1, 1, bucket});
    // Putting frames before the size 1 axis makes the tile repeat within a frame. After
    // flattening, frame 0 fills samples 0 to 511 and frame 1 starts at 512.
    auto t = w.op("transpose", {{"x", first}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, bucket, 1});
    auto tiled = w.op("tile", {{"x", t}, {"reps", w.ints({1, 1, 512})}}, "fp32", {1, bucket, 512});
    auto flat = w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, static_cast<std::int32_t>(512 * bucket)})}}, "fp32",
                     {1, 512 * bucket});
    w.output(w.op("mul", {{"x", flat}, {"y", w.scalar(o.vocoderScale)}}, "fp32", {1, 512 * bucket}, "audio"));
    return w.write(bundle);
}

void writeLuxTtsRepository(const fs::path& repo, const LuxTtsModelOptions& o) {
    fs::create_directories(repo);
    // Both variants get the same models, so results do not depend on which one is loaded.
    for (const char* variant : {"gpu", "ane"}) {
        writeLuxTtsTextEncoder(repo / variant / "TextEncoder.mlmodelc", o);
        writeLuxTtsFmDecoder(repo / variant / "FmDecoder.mlmodelc", o);
    }
    // 282 frames give 144384 samples and 555 give 284160, at 512 per frame.
    writeLuxTtsVocoder(repo / "vocoder" / "Vocoder282.mlmodelc", 282, o);
    writeLuxTtsVocoder(repo / "vocoder" / "Vocoder555.mlmodelc", 555, o);
    writeFile(repo / "tokens.txt", o.tokensTxt.empty() ? luxTtsDefaultTokensTxt() : o.tokensTxt);
    writeFile(repo / "config.json", "{\"sample_rate\":48000}");
}

void serveLuxTtsRepository(FakeHub& hub, const LuxTtsModelOptions& o) {
    TempDirectory tmp;
    writeLuxTtsRepository(tmp.path(), o);
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
        if (!entry.is_regular_file()) continue;
        // The hub receives file contents, so it does not need the temporary folder after this
        // call. generic_string uses forward slashes, as repository paths do.
        hub.addFile(kLuxTtsRepo, fs::relative(entry.path(), tmp.path()).generic_string(), readFile(entry.path()));
    }
}

}  // namespace testsupport
