#include "tests/support/PocketTtsModels.hpp"

#include <cstring>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/SafetensorsWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

const std::string& PocketTtsModels::marker() {
    static const std::string m = "\xE2\x96\x81";
    return m;
}

SentencePieceModelWriter PocketTtsModels::tokenizer(bool withBytePieces) {
    SentencePieceModelWriter w;
    w.trainerSpec();
    w.piece("<unk>", 0.0f, 2).piece("<s>", 0.0f, 3).piece("</s>", 0.0f, 3);
    float score = -1.0f;
    const std::string& m = marker();
    for (const char* word : {"the", "and", "hello", "world", "he", "sat", "arrived", "smith", "dr", "it", "cost",
                             "dollars", "apples", "pears", "came"}) {
        w.piece(m + word, score);
        score -= 0.1f;
    }
    w.piece(m, -2.0f);
    for (char c = 'a'; c <= 'z'; ++c) {
        w.piece(std::string(1, c), -3.0f);
        w.piece(std::string(1, static_cast<char>(c - 'a' + 'A')), -3.5f);
    }
    for (char c : std::string(".,;:!?'\"0123456789-"))
        w.piece(std::string(1, c), -3.0f);
    if (withBytePieces) w.bytePieces(-5.0f);
    w.normalizerSpec();
    return w;
}

std::vector<float> PocketTtsModels::voiceCache(const Voice& voice, int layer) {
    const auto count = static_cast<std::size_t>(2 * voice.cacheSeqLen * 16 * 64);
    return randomValues(count, voice.seed * 131u + static_cast<unsigned>(layer));
}

std::string PocketTtsModels::voiceFile(const Voice& voice) {
    SafetensorsWriter w;
    w.metadata("format", "pt");
    for (int i = 0; i < voice.layers; ++i) {
        const std::string base = "transformer.layers." + std::to_string(i) + ".self_attn/";
        w.f32(base + "cache", {2, 1, voice.cacheSeqLen, 16, 64}, voiceCache(voice, i));
        w.i64(base + "offset", {1}, {voice.offset});
    }
    return w.bytes();
}

fs::path PocketTtsModels::writeConstants(const fs::path& languageRoot, const Pack& pack) {
    const fs::path folder = languageRoot / "constants_bin";
    fs::create_directories(folder);
    std::vector<float> bos(32);
    for (int i = 0; i < 32; ++i) bos[static_cast<std::size_t>(i)] = static_cast<float>(i);
    writeFile(folder / "bos_emb.bin", floatBytes(bos));
    std::vector<float> table(static_cast<std::size_t>(pack.tableRows) * 1024);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 1024.0f;
    writeFile(folder / "text_embed_table.bin", floatBytes(table));
    writeFile(folder / "tokenizer.model", pack.tokenizerModel.value_or(tokenizer().bytes()));
    if (pack.bosBeforeVoice) {
        std::vector<float> before(1024);
        for (int i = 0; i < 1024; ++i) before[static_cast<std::size_t>(i)] = -static_cast<float>(i);
        writeFile(folder / "bos_before_voice.bin", floatBytes(before));
    }
    for (const auto& [name, voice] : pack.voices) writeFile(folder / (name + ".safetensors"), voiceFile(voice));
    return folder;
}

fs::path PocketTtsModels::writeConstants(const fs::path& languageRoot) { return writeConstants(languageRoot, Pack{}); }

fs::path PocketTtsModels::writeLayerModel(const fs::path& folder, StepKind kind, int layers) {
    ModelWriter w;
    MilValue step;
    MilValue bos;
    if (kind == StepKind::conditioner) {
        w.input("conditioning", "fp32", {1, 256, 1024});
        step = w.input("valid_len", "fp32", {1});
    } else {
        w.input("sequence", "fp32", {1, 1, 32});
        bos = w.input("bos_emb", "fp32", {32});
        step = w.scalar(1.0f);
    }
    std::vector<MilValue> outputs;
    for (int i = 0; i < layers; ++i) {
        auto cache = w.input("cache" + std::to_string(i), "fp32", {2, 1, 512, 16, 64});
        auto position = w.input("position" + std::to_string(i), "fp32", {1});
        outputs.push_back(w.op("identity", {{"x", cache}}, "fp32", {2, 1, 512, 16, 64},
                               "new_cache_" + std::to_string(2 * i + 1)));
        outputs.push_back(w.op("add", {{"x", position}, {"y", step}}, "fp32", {1}, "var_" + std::to_string(100 + 7 * i)));
    }
    if (kind == StepKind::flowLM) {
        auto row = w.op("reshape", {{"x", bos}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        outputs.push_back(w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 32})}}, "fp32", {1, 1, 1024}, "var_9000"));
        outputs.push_back(w.op("slice_by_size", {{"x", row}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({1, 1, 1})}},
                               "fp32", {1, 1, 1}, "var_9001"));
    }
    for (const auto& o : outputs) w.output(o);
    return w.write(folder);
}

fs::path PocketTtsModels::writeMimiDecoder(const fs::path& folder) {
    ModelWriter w;
    auto latent = w.input("latent", "fp32", {1, 32});
    auto partial = w.input("upsample_partial", "fp32", {1, 512, 2});
    auto cache0 = w.input("attn0_cache", "fp32", {2, 1, 8, 250, 64});
    auto cache1 = w.input("attn1_cache", "fp32", {2, 1, 8, 250, 64});
    auto row = w.op("reshape", {{"x", latent}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
    w.output(w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 60})}}, "fp32", {1, 1, 1920}, "audio"));
    w.output(w.op("identity", {{"x", cache1}}, "fp32", {2, 1, 8, 250, 64}, "var_21"));
    w.output(w.op("identity", {{"x", partial}}, "fp32", {1, 512, 2}, "var_3"));
    w.output(w.op("identity", {{"x", cache0}}, "fp32", {2, 1, 8, 250, 64}, "var_12"));
    return w.write(folder);
}

}  // namespace testsupport
