// Per-chunk host work of a Kokoro synthesis outside the models: encoding a
// full 510-phoneme chunk, slicing the voice pack, and the fp32 <-> fp16
// copies between stages (a vocoder-sized tensor, contiguous and strided).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// Ids run from 1 to 31 in table order, so 0 belongs to no symbol. The table holds every scalar
// that chunk510 produces.
RaveziVudVocab makeVocab() {
    RaveziVudVocab::Map map;
    const char* symbols[] = {"a", "b", "d", "e", "f", "h", "i", "k", "l", "m", "n", "o", "p", "s", "t", "u",
                             "ə", "ɪ", "ʊ", "ˈ", "ˌ", "ð", "θ", "ŋ", "ɹ", "ʃ", "ʒ", "æ", ",", ".", " "};
    std::int32_t id = 1;
    for (const char* s : symbols) map[s] = id++;
    return RaveziVudVocab(std::move(map));
}

// The word fills the chunk 8 scalars at a time: 63 copies give 504, a 64th would give 512, so six
// single letters close the gap to exactly 510. phonemeLength is used rather than size() because
// the word takes 12 bytes in UTF-8.
std::string chunk510() {
    const std::string word = "ðə kˈæt ";  // 8 scalars
    std::string out;
    while (RaveziVudVocab::phonemeLength(out) + 8 <= 510) out += word;
    while (RaveziVudVocab::phonemeLength(out) < 510) out += "a";
    return out;
}

void BM_EncodeChunk(benchmark::State& state) {
    const auto vocab = makeVocab();
    const std::string text = chunk510();
    for (auto _ : state) benchmark::DoNotOptimize(vocab.encode(text));
    state.SetItemsProcessed(state.iterations() * 510);
}
BENCHMARK(BM_EncodeChunk);

void BM_VoicePackSlice(benchmark::State& state) {
    const RaveziVudVoicePack pack(std::vector<float>(RaveziVudVoicePack::elementCount, 0.5f));
    std::int64_t n = 0;
    // The index runs 1, 2, up to 599, then 0 and round again, so successive iterations ask for
    // different slices.
    for (auto _ : state) benchmark::DoNotOptimize(pack.slice(++n % 600));
}
BENCHMARK(BM_VoicePackSlice);

// [1, 512, 2000]: an encoding the size of a 2000-frame chunk.
const RaveziVudArrays::Shape kShape{1, 512, 2000};

void BM_Float32ToFloat16Contiguous(benchmark::State& state) {
    const auto source = RaveziVudArrays::float32Array(kShape, std::vector<float>(512 * 2000, 0.25f));
    for (auto _ : state) benchmark::DoNotOptimize(RaveziVudArrays::float16Array(kShape, source));
    // Counts the fp32 source, 4 bytes an element. The reverse copy counts 2, so at equal speed per
    // element it reports half the rate.
    state.SetBytesProcessed(state.iterations() * 512 * 2000 * 4);
}
BENCHMARK(BM_Float32ToFloat16Contiguous);

void BM_Float16ToFloat32Contiguous(benchmark::State& state) {
    const auto source = RaveziVudArrays::float16Array(kShape, std::vector<float>(512 * 2000, 0.25f));
    for (auto _ : state) benchmark::DoNotOptimize(RaveziVudArrays::float32Array(kShape, source));
    state.SetBytesProcessed(state.iterations() * 512 * 2000 * 2);
}
BENCHMARK(BM_Float16ToFloat32Contiguous);

void BM_Float16ToFloat32Strided(benchmark::State& state) {
    // Rows padded from 2000 to 2048 elements: copied element by element.
    const std::size_t storage = 512 * 2048;
    void* memory = std::calloc(storage, 2);
    // Strides are in elements: [0, c, f] lies at c * 2048 + f, so row 1 begins at 2048, after 48
    // elements of padding. The deleter is what releases the calloc block.
    const MLMultiArray source(memory, storage * 2, kShape, MLMultiArrayDataType::Float16, {512 * 2048, 2048, 1},
                              [](void* p) { std::free(p); });
    for (auto _ : state) benchmark::DoNotOptimize(RaveziVudArrays::float32Array(kShape, source));
    // Padding is left out of the count, so the rate compares directly with the contiguous run.
    state.SetBytesProcessed(state.iterations() * 512 * 2000 * 2);
}
BENCHMARK(BM_Float16ToFloat32Strided);

void BM_ReadFloatsAudio(benchmark::State& state) {
    // About 2 s of 24 kHz audio from the tail stage.
    const auto audio = RaveziVudArrays::float32Array({1, 48000}, std::vector<float>(48000, 0.1f));
    for (auto _ : state) benchmark::DoNotOptimize(RaveziVudArrays::readFloats(audio));
}
BENCHMARK(BM_ReadFloatsAudio);

}  // namespace
// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
