/*
 * Writes small synthetic PocketTTS models and constants to disk, and can load them into the parts
 * of a model store or serve them from a fake hub. The models do simple arithmetic in place of
 * speech synthesis, so a test can work out their outputs by hand: caches mostly pass through,
 * positions advance, and latents and audio are tiled copies plus offsets. writeLanguagePack builds
 * and loads one set of models, while writePackRepository lays out a whole repository for
 * servePack. Both rely on the same writers, whose input and output names and shapes have to stay
 * in step with each other and with the key discovery.
 */
#include "tests/support/PocketTtsModels.hpp"

#include <cstring>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/SafetensorsWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

const std::string& PocketTtsModels::marker() {
    static const std::string m = "\xE2\x96\x81";
    return m;
}

// The word pieces start at -1.0 and drop by 0.1 each, so the fifteenth and last, "came", gets
// about -2.4. A whole word still outscores its spelling: "he" has -1.4, against -2.0 - 3.0 - 3.0 =
// -8.0 for the marker and two letters. Changing the scores can change how text is split.
SentencePieceModelWriter PocketTtsModels::tokenizer(bool withBytePieces) {
    SentencePieceModelWriter w;
    w.trainerSpec();
    // A SentencePiece model numbers its pieces by position, so adding or moving a piece shifts the
    // ids of those after it.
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
    // Byte pieces score below the other pieces, so spelling by bytes is the costliest choice.
    if (withBytePieces) w.bytePieces(-5.0f);
    w.normalizerSpec();
    return w;
}

std::vector<float> PocketTtsModels::voiceCache(const Voice& voice, int layer) {
    // Two halves, keys and values, of 16 x 64 numbers per position, which makes 2048 values for
    // each step of cacheSeqLen. The product must equal that of the shape voiceFile stores.
    const auto count = static_cast<std::size_t>(2 * voice.cacheSeqLen * 16 * 64);
    // The factor keeps layers of neighbouring voices apart: seed 1 uses 131 for layer 0 and 132
    // for layer 1, while seed 2 starts at 262. Seeds one apart would share a value only from layer
    // 131 on.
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

// Fills the constants with values that tell their own index, so a wrong row, column or offset
// shows up in what a test reads back. The voices are written from the pack as they are, each with
// its own layer count.
fs::path PocketTtsModels::writeConstants(const fs::path& languageRoot, const Pack& pack) {
    const fs::path folder = languageRoot / "constants_bin";
    fs::create_directories(folder);
    std::vector<float> bos(32);
    for (int i = 0; i < 32; ++i) bos[static_cast<std::size_t>(i)] = static_cast<float>(i);
    writeFile(folder / "bos_emb.bin", floatBytes(bos));
    // Entry (row, column) holds row + column / 1024, so index 2560 is row 2, column 512 and holds
    // 2.5. A float represents these sums exactly for rows below 16384, so no two entries are equal
    // up to there.
    std::vector<float> table(static_cast<std::size_t>(pack.tableRows) * 1024);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 1024.0f;
    writeFile(folder / "text_embed_table.bin", floatBytes(table));
    // The argument of value_or is evaluated first, so the default tokenizer is built even when the
    // pack brings its own.
    writeFile(folder / "tokenizer.model", pack.tokenizerModel.value_or(tokenizer().bytes()));
    if (pack.bosBeforeVoice) {
        std::vector<float> before(1024);
        // Column 3 holds -3, so past column 0 this vector cannot be mistaken for the bos
        // embedding, which counts upwards.
        for (int i = 0; i < 1024; ++i) before[static_cast<std::size_t>(i)] = -static_cast<float>(i);
        writeFile(folder / "bos_before_voice.bin", floatBytes(before));
    }
    for (const auto& [name, voice] : pack.voices) writeFile(folder / (name + ".safetensors"), voiceFile(voice));
    return folder;
}

fs::path PocketTtsModels::writeConstants(const fs::path& languageRoot) { return writeConstants(languageRoot, Pack{}); }

// Builds a model with joined caches that pass through unchanged and positions that grow by `step`:
// the valid length for a conditioner, 1 for the flow LM. The outputs are collected first and
// declared at the end, each layer's cache before its position.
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
        // The output names carry no plain layer number: layer 2 gives new_cache_5 and var_114.
        // Matching them to the inputs therefore has to go by their order or by a rule on the
        // numbers, and cacheOutputs repeats this scheme for joined caches.
        outputs.push_back(w.op("identity", {{"x", cache}}, "fp32", {2, 1, 512, 16, 64},
                               "new_cache_" + std::to_string(2 * i + 1)));
        outputs.push_back(w.op("add", {{"x", position}, {"y", step}}, "fp32", {1}, "var_" + std::to_string(100 + 7 * i)));
    }
    if (kind == StepKind::flowLM) {
        // These two follow the layer outputs. The first repeats the 32 bos values 32 times to fill
        // 1024, and the second is the first bos value alone, so both show which embedding was
        // passed in.
        auto row = w.op("reshape", {{"x", bos}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        outputs.push_back(w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 32})}}, "fp32", {1, 1, 1024}, "var_9000"));
        outputs.push_back(w.op("slice_by_size", {{"x", row}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({1, 1, 1})}},
                               "fp32", {1, 1, 1}, "var_9001"));
    }
    for (const auto& o : outputs) w.output(o);
    return w.write(folder);
}

// Sample n of the audio is latent[n % 32], as 60 copies of 32 values make the 1920 samples. The
// state goes through unchanged.
fs::path PocketTtsModels::writeMimiDecoder(const fs::path& folder) {
    ModelWriter w;
    auto latent = w.input("latent", "fp32", {1, 32});
    auto partial = w.input("upsample_partial", "fp32", {1, 512, 2});
    auto cache0 = w.input("attn0_cache", "fp32", {2, 1, 8, 250, 64});
    auto cache1 = w.input("attn1_cache", "fp32", {2, 1, 8, 250, 64});
    auto row = w.op("reshape", {{"x", latent}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
    w.output(w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 60})}}, "fp32", {1, 1, 1920}, "audio"));
    // The state outputs come in another order than the inputs, and the two attention caches share
    // one shape. Neither order nor shape alone can pair var_21 with attn1_cache and var_12 with
    // attn0_cache, so keep the names with their sources when editing.
    w.output(w.op("identity", {{"x", cache1}}, "fp32", {2, 1, 8, 250, 64}, "var_21"));
    w.output(w.op("identity", {{"x", partial}}, "fp32", {1, 512, 2}, "var_3"));
    w.output(w.op("identity", {{"x", cache0}}, "fp32", {2, 1, 8, 250, 64}, "var_12"));
    return w.write(folder);
}

namespace {

// The inputs of the layers, indexed by layer. With split caches `caches` holds the keys and
// `vCaches` the values; with joined ones `caches` holds both and `vCaches` stays empty.
struct CacheIo {
    std::vector<MilValue> caches, vCaches, positions;
};

CacheIo cacheInputs(ModelWriter& w, const PocketTtsModels::Stages& st) {
    CacheIo io;
    for (int i = 0; i < st.layers; ++i) {
        const std::string n = std::to_string(i);
        // A joined cache has a leading dimension of 2, keys at 0 and values at 1. Splitting drops
        // that dimension and gives each half its own input of rank 4.
        if (st.split) {
            io.caches.push_back(w.input("k_cache" + n, "fp32", {1, 512, 16, 64}));
            io.vCaches.push_back(w.input("v_cache" + n, "fp32", {1, 512, 16, 64}));
        } else {
            io.caches.push_back(w.input("cache" + n, "fp32", {2, 1, 512, 16, 64}));
        }
        io.positions.push_back(w.input("position" + n, "fp32", {1}));
    }
    return io;
}

// Gives a cache an output of its own name with the values unchanged. With fp16 just the output is
// half precision, since the matching input stays fp32.
MilValue passCache(ModelWriter& w, const MilValue& cache, bool fp16, const std::string& name) {
    if (fp16) return w.op("cast", {{"x", cache}, {"dtype", w.string("fp16")}}, "fp16", cache.shape, name);
    return w.op("identity", {{"x", cache}}, "fp32", cache.shape, name);
}

// cache [2, 1, 512, 16, 64] with row `position` of the keys set to `row`
// ([1, 1, 1024]) and of the values to twice it.
MilValue rowWritten(ModelWriter& w, const MilValue& cache, const MilValue& position, const MilValue& row,
                    const std::string& name) {
    const std::vector<std::int64_t> half{1, 1, 512, 16, 64}, four{1, 512, 16, 64};
    // The position travels as a float, but one_hot needs an integer index.
    auto idx = w.op("cast", {{"x", position}, {"dtype", w.string("int32")}}, "int32", {1});
    auto hot = w.op("one_hot", {{"indices", idx}, {"one_hot_vector_size", w.scalarInt(512)}, {"axis", w.scalarInt(-1)},
                                {"on_value", w.scalar(1.0f)}, {"off_value", w.scalar(0.0f)}},
                    "fp32", {1, 512});
    // Reshaped to [1, 512, 1, 1], the mask broadcasts over the 16 x 64 numbers of a row. Position
    // 3 makes it true for row 3 and false for the other 511.
    auto mask = w.op("greater", {{"x", w.op("reshape", {{"x", hot}, {"shape", w.ints({1, 512, 1, 1})}}, "fp32", {1, 512, 1, 1})},
                                 {"y", w.scalar(0.5f)}},
                     "bool", {1, 512, 1, 1});
    auto k = w.op("reshape", {{"x", row}, {"shape", w.ints({1, 1, 16, 64})}}, "fp32", {1, 1, 16, 64});
    // Doubling makes the values differ from the keys, so swapped halves are noticeable.
    auto v = w.op("mul", {{"x", k}, {"y", w.scalar(2.0f)}}, "fp32", {1, 1, 16, 64});
    std::vector<MilValue> halves;
    for (int which = 0; which < 2; ++which) {
        auto part = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({which, 0, 0, 0, 0})}, {"size", w.ints({1, 1, 512, 16, 64})}},
                         "fp32", half);
        auto part4 = w.op("reshape", {{"x", part}, {"shape", w.ints({1, 512, 16, 64})}}, "fp32", four);
        // The new row has size 1 along the 512 axis and is broadcast to each row, but the mask
        // lets it through at one; the others keep the old cache.
        auto updated = w.op("select", {{"cond", mask}, {"a", which == 0 ? k : v}, {"b", part4}}, "fp32", four);
        halves.push_back(w.op("reshape", {{"x", updated}, {"shape", w.ints({1, 1, 512, 16, 64})}}, "fp32", half));
    }
    // Joining the halves on axis 0 in loop order puts the keys back at 0 and the values at 1.
    return w.op("concat", {{"values", halves}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                {2, 1, 512, 16, 64}, name);
}

void cacheOutputs(ModelWriter& w, const PocketTtsModels::Stages& st, const CacheIo& io, const MilValue& step,
                  bool fp16, const MilValue* row = nullptr) {
    for (int i = 0; i < st.layers; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::string n = std::to_string(i);
        // A row is written just for joined fp32 caches; with split or fp16 caches `row` is ignored
        // and the cache passes through. The row lands at the incoming position, while the position
        // output is already advanced, so the next call fed with these outputs writes the row after
        // it.
        if (row && !st.split && !fp16) {
            w.output(rowWritten(w, io.caches[k], io.positions[k], *row, "new_cache_" + std::to_string(2 * i + 1)));
            w.output(w.op("add", {{"x", io.positions[k]}, {"y", step}}, "fp32", {1}, "var_" + std::to_string(100 + 7 * i)));
        } else if (st.split) {
            w.output(passCache(w, io.caches[k], fp16, "new_k_cache" + n));
            w.output(passCache(w, io.vCaches[k], fp16, "new_v_cache" + n));
            w.output(w.op("add", {{"x", io.positions[k]}, {"y", step}}, "fp32", {1}, "new_position" + n));
        } else {
            w.output(passCache(w, io.caches[k], fp16, "new_cache_" + std::to_string(2 * i + 1)));
            w.output(w.op("add", {{"x", io.positions[k]}, {"y", step}}, "fp32", {1}, "var_" + std::to_string(100 + 7 * i)));
        }
    }
}

}  // namespace

// Leaves the caches alone and moves each position by valid_len: position 100 with 30 valid rows
// becomes 130. The conditioning is a declared input that no operation uses, so its values do not
// affect the outputs.
fs::path PocketTtsModels::writeCondPrefill(const fs::path& folder, const Stages& stages) {
    ModelWriter w;
    w.input("conditioning", "fp32", {1, 256, 1024});
    auto validLen = w.input("valid_len", "fp32", {1});
    const CacheIo io = cacheInputs(w, stages);
    cacheOutputs(w, stages, io, validLen, false);
    return w.write(folder);
}

// Takes one row per call and so advances by 1. It uses the same cache and position names as
// writeCondPrefill, which lets writeLanguagePack use one set of layer keys for both.
fs::path PocketTtsModels::writeCondStep(const fs::path& folder, const Stages& stages) {
    ModelWriter w;
    w.input("conditioning", "fp32", {1, 1, 1024});
    const CacheIo io = cacheInputs(w, stages);
    cacheOutputs(w, stages, io, w.scalar(1.0f), false);
    return w.write(folder);
}

// Makes three things observable: the sequence, repeated into the transformer output; the end
// score, driven by the position; and the caches. The stages need at least one layer, because the
// end score reads the position of layer 0.
fs::path PocketTtsModels::writeFlowLMStep(const fs::path& folder, const Stages& stages) {
    ModelWriter w;
    auto sequence = w.input("sequence", "fp32", {1, 1, 32});
    MilValue bos;
    // Without this input the split model has nothing to put in place of NaN, so a NaN sequence
    // reaches its transformer output.
    if (!stages.split) bos = w.input("bos_emb", "fp32", {32});
    const CacheIo io = cacheInputs(w, stages);
    auto seqTiled = w.op("tile", {{"x", sequence}, {"reps", w.ints({1, 1, 32})}}, "fp32", {1, 1, 1024});
    MilValue transformer;
    const std::string tName = stages.split ? "transformer_out" : "var_9000";
    if (stages.split) {
        transformer = w.op("identity", {{"x", seqTiled}}, "fp32", {1, 1, 1024}, tName);
    } else {
        auto row = w.op("reshape", {{"x", bos}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        auto bosTiled = w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 32})}}, "fp32", {1, 1, 1024});
        // NaN is the one value that differs from itself, so this marks the NaN entries of the
        // sequence. The select below replaces them with the bos embedding and keeps the others,
        // which lets a caller start with a sequence of NaN.
        auto isNaN = w.op("not_equal", {{"x", seqTiled}, {"y", seqTiled}}, "bool", {1, 1, 1024});
        transformer = w.op("select", {{"cond", isNaN}, {"a", bosTiled}, {"b", seqTiled}}, "fp32", {1, 1, 1024}, tName);
    }
    w.output(transformer);
    auto pos = w.op("reshape", {{"x", io.positions[0]}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    // The end score is (position - eosPosition) * eosSlope + eosOffset. With eosPosition 10, slope
    // 2 and offset -1, position 10 gives -1 and position 12 gives 3.
    auto shifted = w.op("sub", {{"x", pos}, {"y", w.scalar(static_cast<float>(stages.eosPosition))}}, "fp32", {1, 1, 1});
    auto scaled = w.op("mul", {{"x", shifted}, {"y", w.scalar(stages.eosSlope)}}, "fp32", {1, 1, 1});
    w.output(w.op("add", {{"x", scaled}, {"y", w.scalar(stages.eosOffset)}}, "fp32", {1, 1, 1},
                  stages.split ? "is_eos" : "var_9001"));
    // The row handed on is the tiled sequence itself, taken before the bos embedding replaces any
    // NaN.
    cacheOutputs(w, stages, io, w.scalar(1.0f), stages.fp16Caches, stages.rowCaches ? &seqTiled : nullptr);
    return w.write(folder);
}

// Adds the first 32 transformer values to the initial latent. As writeFlowLMStep repeats the
// sequence every 32 values, those are the sequence itself, or bos where it was NaN, and the result
// is sequence + latent_init.
fs::path PocketTtsModels::writeFlowDecoder(const fs::path& folder) {
    ModelWriter w;
    auto transformer = w.input("transformer_out", "fp32", {1, 1024});
    auto init = w.input("latent_init", "fp32", {1, 32});
    auto head = w.op("slice_by_size", {{"x", transformer}, {"begin", w.ints({0, 0})}, {"size", w.ints({1, 32})}},
                     "fp32", {1, 32});
    w.output(w.op("add", {{"x", head}, {"y", init}}, "fp32", {1, 32}, "latent_final"));
    return w.write(folder);
}

// Sample n is latent[n % 32] plus the counter, and the counter grows by 1 per call. Started at 0
// and fed back, the third frame is raised by 2, so a state that is lost, reset or carried over
// twice changes the audio.
fs::path PocketTtsModels::writeStreamingMimiDecoder(const fs::path& folder, bool fp16Audio) {
    ModelWriter w;
    auto latent = w.input("latent", "fp32", {1, 32});
    auto partial = w.input("upsample_partial", "fp32", {1, 512, 2});
    auto counter = w.input("attn0_offset", "fp32", {1});
    auto prev = w.input("conv0_prev", "fp32", {1, 512, 6});
    auto row = w.op("reshape", {{"x", latent}, {"shape", w.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
    auto tiled = w.op("tile", {{"x", row}, {"reps", w.ints({1, 1, 60})}}, "fp32", {1, 1, 1920});
    auto c = w.op("reshape", {{"x", counter}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    if (fp16Audio) {
        // The sum is made in fp32 and cast last, so both variants do the same arithmetic up to the
        // output.
        auto audio = w.op("add", {{"x", tiled}, {"y", c}}, "fp32", {1, 1, 1920});
        w.output(w.op("cast", {{"x", audio}, {"dtype", w.string("fp16")}}, "fp16", {1, 1, 1920}, "audio"));
    } else {
        w.output(w.op("add", {{"x", tiled}, {"y", c}}, "fp32", {1, 1, 1920}, "audio"));
    }
    // The input itself is the output of the same name.
    w.output(prev);
    w.output(w.op("identity", {{"x", partial}}, "fp32", {1, 512, 2}, "var_3"));
    w.output(w.op("add", {{"x", counter}, {"y", w.scalar(1.0f)}}, "fp32", {1}, "var_40"));
    return w.write(folder);
}

// Writes a pack and loads it into store parts. Each model has to be on disk before its load, and
// the constants before their loader runs. The layer counts of the voices are not adjusted to the
// stages here, so the caller sets them to match.
zuruduve::PocketTtsModelStore::Parts PocketTtsModels::writeLanguagePack(const fs::path& languageRoot,
                                                                        const Stages& stages, const Pack& pack) {
    using zuruduve::PocketTtsLayerKeys;
    writeConstants(languageRoot, pack);
    const std::string suffix = stages.split ? "_ane" : "";
    zuruduve::PocketTtsModelStore::Parts parts;
    auto cond = ml::MLModel::load(writeCondPrefill(languageRoot / ("cond_prefill" + suffix + ".mlmodelc"), stages));
    auto step = ml::MLModel::load(writeFlowLMStep(languageRoot / ("flowlm_step" + suffix + ".mlmodelc"), stages));
    auto flow = ml::MLModel::load(writeFlowDecoder(languageRoot / "flow_decoder_fused.mlmodelc"));
    auto mimi = ml::MLModel::load(writeStreamingMimiDecoder(languageRoot / "mimi_decoder.mlmodelc", stages.fp16Audio));
    // One conditioner serves as both step and prefill model, unless the stages ask for no prefill
    // keys; then a separate step model takes the first place.
    parts.condStepModel = cond;
    parts.condPrefillModel = cond;
    // The step conditioner, for the store whose batched one has no keys.
    if (!stages.prefillKeys)
        parts.condStepModel = ml::MLModel::load(writeCondStep(languageRoot / "cond_step.mlmodelc", stages));
    parts.flowlmStepModel = step;
    parts.flowDecoderModel = flow;
    parts.mimiDecoderModel = mimi;
    // Split models get their keys from the layer count alone, so the names in cacheInputs and
    // cacheOutputs must match what aneKeys produces. Joined models have theirs discovered from the
    // loaded model.
    if (stages.split) {
        parts.condLayerKeys = PocketTtsLayerKeys::aneKeys(stages.layers, PocketTtsLayerKeys::ModelKind::conditioner);
        parts.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(stages.layers, PocketTtsLayerKeys::ModelKind::flowLM);
    } else {
        parts.condLayerKeys =
            PocketTtsLayerKeys::discover(cond, PocketTtsLayerKeys::ModelKind::conditioner, stages.layers, "cond_prefill");
        parts.flowlmLayerKeys =
            PocketTtsLayerKeys::discover(step, PocketTtsLayerKeys::ModelKind::flowLM, stages.layers, "flowlm_step");
    }
    if (stages.prefillKeys) parts.condPrefillLayerKeys = parts.condLayerKeys;
    parts.mimiDecoderKeysCache = zuruduve::PocketTtsMimiKeys::discover(mimi);
    parts.constantsBundle = std::make_shared<const zuruduve::PocketTtsConstantsBundle>(
        zuruduve::PocketTtsConstantsLoader::load(languageRoot));
    parts.languageRootDirectory = languageRoot;
    return parts;
}

// Turns audio into conditioning that can be checked by hand: the 240000 samples form 125 blocks of
// 1920, and row r holds the mean of block r in all 1024 columns. Asking for 25 frames thus covers
// the first 48000 samples. `frames` must not exceed 125, or the slice would run past the blocks.
fs::path PocketTtsModels::writeMimiEncoder(const fs::path& folder, int frames, bool fp16) {
    ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, 1, 240000});
    auto framed = w.op("reshape", {{"x", audio}, {"shape", w.ints({1, 125, 1920})}}, "fp32", {1, 125, 1920});
    auto means = w.op("reduce_mean", {{"x", framed}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32",
                      {1, 125, 1});
    auto head = w.op("slice_by_size", {{"x", means}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({1, frames, 1})}},
                     "fp32", {1, frames, 1});
    if (fp16) {
        auto tiled = w.op("tile", {{"x", head}, {"reps", w.ints({1, 1, 1024})}}, "fp32", {1, frames, 1024});
        w.output(w.op("cast", {{"x", tiled}, {"dtype", w.string("fp16")}}, "fp16", {1, frames, 1024}, "conditioning"));
    } else {
        w.output(w.op("tile", {{"x", head}, {"reps", w.ints({1, 1, 1024})}}, "fp32", {1, frames, 1024},
                      "conditioning"));
    }
    return w.write(folder);
}

// Writes one model with two functions that declare the same states. Prefill adds to the states and
// generate reads one of them, so a latent shows whether both ran on the same state. At least one
// layer is needed, since generate reads the first state.
fs::path PocketTtsModels::writePocketState(const fs::path& folder, const StateModel& m) {
    const std::vector<std::int64_t> shape{1, 512, 16, 64};
    ModelWriter w("ios18", ModelWriter::Style::modern);
    // Run once per function, because each declares its own state inputs. The result alternates
    // keys and values, so layer i has its keys at 2 * i and its values at 2 * i + 1.
    auto stateInputs = [&] {
        std::vector<MilValue> states;
        for (int i = 0; i < m.layers; ++i) {
            states.push_back(w.stateInput("k_cache" + std::to_string(i), "fp16", shape));
            states.push_back(w.stateInput("v_cache" + std::to_string(i), "fp16", shape));
        }
        return states;
    };
    w.renameFunction("prefill");
    {
        auto conditioning = w.input("conditioning", "fp32", {1, 256, 1024});
        auto validLen = w.input("valid_len", "fp32", {1});
        auto position = w.input("position", "fp32", {1});
        const auto states = stateInputs();
        // Averages over all rows, including those past valid_len, so padding counts too. The
        // result gets a name only where it is also an output.
        auto mean = w.op("reduce_mean",
                         {{"x", conditioning}, {"axes", w.ints({1, 2})}, {"keep_dims", w.boolean(false)}}, "fp32", {1},
                         m.newPosition ? "" : "conditioning_mean");
        auto mean16 = w.op("cast", {{"x", mean}, {"dtype", w.string("fp16")}}, "fp16", {1});
        // Adding to the old state instead of replacing it makes repeated calls visible: from zero,
        // two prefills with mean 0.5 leave 1.0 everywhere.
        for (const auto& state : states) {
            auto prev = w.op("read_state", {{"input", state}}, "fp16", shape);
            auto next = w.op("add", {{"x", prev}, {"y", mean16}}, "fp16", shape);
            w.opN("write_state", {{"data", next}, {"input", state}}, {});
        }
        if (!m.newPosition) {
            w.output(mean);
        } else if (m.fixedNewPosition) {
            // Multiplying by zero keeps the output computed from the position input while its
            // value stays at the fixed one for any finite position.
            auto zero = w.op("mul", {{"x", position}, {"y", w.scalar(0.0f)}}, "fp32", {1});
            w.output(w.op("add", {{"x", zero}, {"y", w.scalar(*m.fixedNewPosition)}}, "fp32", {1}, "new_position"));
        } else {
            w.output(w.op("add", {{"x", position}, {"y", validLen}}, "fp32", {1}, "new_position"));
        }
    }
    w.beginFunction("generate", "ios18");
    {
        auto sequence = w.input("sequence", "fp32", {1, 1, 32});
        auto init = w.input("latent_init", "fp32", {1, 32});
        auto position = w.input("position", "fp32", {1});
        const auto states = stateInputs();
        // The latent is latent_init + position + the first number of k_cache0. After one prefill
        // with mean 0.5 on zero states, position 30 gives latent_init + 30.5. Generate writes no
        // state, so repeated calls see the same number.
        auto k0 = w.op("read_state", {{"input", states[0]}}, "fp16", shape);
        auto first = w.op("slice_by_size", {{"x", k0}, {"begin", w.ints({0, 0, 0, 0})}, {"size", w.ints({1, 1, 1, 1})}},
                          "fp16", {1, 1, 1, 1});
        auto first32 = w.op("cast", {{"x", first}, {"dtype", w.string("fp32")}}, "fp32", {1, 1, 1, 1});
        auto firstFlat = w.op("reshape", {{"x", first32}, {"shape", w.ints({1, 1})}}, "fp32", {1, 1});
        auto pos = w.op("reshape", {{"x", position}, {"shape", w.ints({1, 1})}}, "fp32", {1, 1});
        auto withPos = w.op("add", {{"x", init}, {"y", pos}}, "fp32", {1, 32});
        // The sequence is taken in (and so checked) but adds nothing.
        auto seqZero = w.op("mul", {{"x", sequence}, {"y", w.scalar(0.0f)}}, "fp32", {1, 1, 32});
        auto seqFlat = w.op("reshape", {{"x", seqZero}, {"shape", w.ints({1, 32})}}, "fp32", {1, 32});
        auto withSeq = w.op("add", {{"x", withPos}, {"y", seqFlat}}, "fp32", {1, 32});
        w.output(w.op("add", {{"x", withSeq}, {"y", firstFlat}}, "fp32", {1, 32}, "latent_final"));
        auto shifted = w.op("sub", {{"x", position}, {"y", w.scalar(static_cast<float>(m.eosPosition))}}, "fp32", {1});
        auto scaled = w.op("mul", {{"x", shifted}, {"y", w.scalar(m.eosSlope)}}, "fp32", {1});
        w.output(w.op("add", {{"x", scaled}, {"y", w.scalar(m.eosOffset)}}, "fp32", {1}, "is_eos"));
    }
    return w.write(folder);
}

// Loads the folder twice, once per function. The result is filled by position, prefill first, so
// the order of the two loads matters.
zuruduve::PocketTtsStateModels PocketTtsModels::loadPocketState(const fs::path& folder) {
    ml::MLModelConfiguration prefill, generate;
    prefill.functionName = "prefill";
    generate.functionName = "generate";
    return {ml::MLModel::load(folder, prefill), ml::MLModel::load(folder, generate)};
}

void PocketTtsModels::writePackRepository(const fs::path& repoRoot, const HubPack& pack) {
    const fs::path root = repoRoot / "v2.1" / pack.language;
    // The layer count of the pack overrides those in the stages, voices and state model, so all
    // files agree. The copies are needed because `pack` is const.
    Stages stages = pack.stages;
    stages.layers = pack.layers;
    Pack constants = pack.constants;
    for (auto& [name, voice] : constants.voices) voice.layers = pack.layers;
    writeConstants(root, constants);
    writeCondPrefill(root / "cond_prefill.mlmodelc", stages);
    writeFlowLMStep(root / "flowlm_step.mlmodelc", stages);
    writeFlowLMStep(root / "flowlm_stepv2.mlmodelc", stages);
    writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
    writeStreamingMimiDecoder(root / "mimi_decoder.mlmodelc", stages.fp16Audio);
    // The split models are written next to the joined ones under names ending in _ane, with the
    // other stage settings unchanged.
    Stages split = stages;
    split.split = true;
    writeCondPrefill(root / "cond_prefill_ane.mlmodelc", split);
    writeFlowLMStep(root / "flowlm_step_ane.mlmodelc", split);
    if (pack.pocketState) {
        StateModel state = *pack.pocketState;
        state.layers = pack.layers;
        writePocketState(root / "pocket_state.mlmodelc", state);
    }
    // Nothing else here creates mimi_init_state, Data or constants, so these lines depend on
    // writeFile making parent folders. The contents are minimal: verify.wav is just the four
    // letters RIFF.
    writeFile(root / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", floatBytes({0.0f}));
    writeFile(root / "verify.wav", "RIFF");
    writeFile(root / "x.mlpackage" / "Data" / "model.bin", "package");
    writeFile(root / "constants" / "old.bin", floatBytes({1.0f}));
    // The two encoders are independent: one sits in the language folder, the other at the
    // repository root, outside any language, and a pack may have both, one or neither.
    if (pack.packEncoder) writeMimiEncoder(root / "mimi_encoderv3.mlmodelc", pack.encoderFrames);
    if (pack.sharedEncoder) writeMimiEncoder(repoRoot / "mimi_encoderv2.mlmodelc", pack.encoderFrames);
    if (pack.projectionFiles) {
        // Different seeds keep the two matrices apart; each file is 32768 floats, or 131072 bytes.
        writeFile(repoRoot / "encoder_recover_pinv.bin", floatBytes(randomValues(32768, 7)));
        writeFile(root / "constants_bin" / "speaker_proj_weight.bin", floatBytes(randomValues(32768, 8)));
    }
}

void PocketTtsModels::servePack(FakeHub& hub, const HubPack& pack) {
    // The folder object ends with this function, so its path must not be used after the return.
    TempDirectory tmp;
    writePackRepository(tmp.path(), pack);
    serveFolder(hub, repo, tmp.path(), "");
}

}  // namespace testsupport
