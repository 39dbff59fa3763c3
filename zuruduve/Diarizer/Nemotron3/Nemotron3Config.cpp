/*
 * Derives the chunk geometry, checks it against limits and maps preset names to ready
 * configurations. Sums and products of the settable fields go through checkedAdd and
 * checkedMultiply, so an overflow ends in an error naming the quantity rather than in a wrapped
 * size. The constructor stores whatever it is given; validate() is the separate step that rejects
 * bad values. preset() hands out copies, so a caller can change fields without touching the shared
 * constants.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

#include <utility>

namespace zuruduve {

Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                 std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

std::int64_t Nemotron3Config::checkedMultiply(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r;
    // The builtin returns true when the exact product does not fit, so r is used only when it is
    // correct. A plain signed multiplication that overflowed would be undefined behaviour.
    if (__builtin_mul_overflow(a, b, &r)) throw Nemotron3Error::invalidState(std::string(what) + " overflows");
    return r;
}

std::int64_t Nemotron3Config::checkedAdd(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw Nemotron3Error::invalidState(std::string(what) + " overflows");
    return r;
}

std::int64_t Nemotron3Config::chunkEncFrames() const {
    return checkedAdd(checkedAdd(chunkLen, chunkLeftContext, "chunkEncFrames"), chunkRightContext, "chunkEncFrames");
}

// The `low` preset has 9 + 0 + 4 = 13 encoder frames, which gives 104 mel frames.
std::int64_t Nemotron3Config::chunkMelFrames() const {
    return checkedMultiply(chunkEncFrames(), subsamplingFactor, "chunkMelFrames");
}

std::int64_t Nemotron3Config::packedFrames() const {
    return checkedAdd(checkedAdd(fifoLen, spkcacheLen, "packedFrames"), chunkEncFrames(), "packedFrames");
}

std::string Nemotron3Config::hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }

double Nemotron3Config::chunkSeconds() const {
    return static_cast<double>(checkedMultiply(chunkLen, subsamplingFactor, "chunkSeconds")) * 0.01;
}

// Left context is left out because it is audio already received, while right context has to be
// waited for. For `low` that is (9 + 4) x 8 = 104 mel frames of 10 ms, or 1.04 s, against 0.72 s
// for chunkSeconds().
double Nemotron3Config::latencySeconds() const {
    const std::int64_t frames = checkedAdd(chunkLen, chunkRightContext, "latencySeconds");
    return static_cast<double>(checkedMultiply(frames, subsamplingFactor, "latencySeconds")) * 0.01;
}

void Nemotron3Config::validate() const {
    if (chunkLen < 1) throw Nemotron3Error::invalidState("chunkLen must be at least 1");
    if (chunkLeftContext < 0 || chunkRightContext < 0)
        throw Nemotron3Error::invalidState("chunk contexts must not be negative");
    if (fifoLen < 0 || spkcacheLen < 0) throw Nemotron3Error::invalidState("FIFO and cache lengths must not be negative");
    if (spkcacheSilFramesPerSpk < 0)
        throw Nemotron3Error::invalidState("spkcacheSilFramesPerSpk must not be negative");
    // Every buffer of the diarizer is sized from these counts: the published
    // presets use a few hundred encoder frames at most.
    const std::pair<const char*, std::int64_t> counts[] = {
        {"chunkLen", chunkLen},         {"chunkLeftContext", chunkLeftContext},
        {"chunkRightContext", chunkRightContext}, {"fifoLen", fifoLen},
        {"spkcacheLen", spkcacheLen},   {"spkcacheUpdatePeriod", spkcacheUpdatePeriod},
        {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    // This loop tests the upper bound only; the checks above have to reject the negative counts.
    for (const auto& [name, value] : counts)
        if (value > maxFrames)
            throw Nemotron3Error::invalidState(std::string(name) + " exceeds " + std::to_string(maxFrames) +
                                               " frames");
    // The products are discarded, as only the possible throw matters. With the counts capped at
    // 4096, packedFrames() is at most 5 x 4096 = 20480 and these pass easily; they matter if
    // maxFrames or the model dimensions grow.
    checkedMultiply(packedFrames(), upsampleFactor * numSpeakers, "packedFrames");
    checkedMultiply(packedFrames(), preEncoderDims, "packedFrames");
    checkedMultiply(chunkMelFrames(), melFeatures, "chunkMelFrames");
}

// The numbers are positional: chunk, left context, right context, FIFO, speaker cache, update
// period. These objects hold strings and are built at start-up, so a static initialiser in another
// source file must not count on them being ready.
const Nemotron3Config Nemotron3Config::offline{340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false};
const Nemotron3Config Nemotron3Config::low{9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false};
const Nemotron3Config Nemotron3Config::veryLow{6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false};
const Nemotron3Config Nemotron3Config::ultraLow{3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false};
// Same chunk geometry as `low` but a FIFO of 40 instead of 264, so packedFrames() is 317 rather
// than 541.
const Nemotron3Config Nemotron3Config::fast{9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false};
const Nemotron3Config Nemotron3Config::efficient{48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc",
                                                 false};
const Nemotron3Config Nemotron3Config::fast24{24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false};
const Nemotron3Config Nemotron3Config::fast32{32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false};
const Nemotron3Config Nemotron3Config::fast128{128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false};

std::optional<Nemotron3Config> Nemotron3Config::preset(const std::string& name) {
    static const std::string suffix = "-int8";
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // Each recursion strips one suffix: "low-int8" resolves "low" and then turns its file into
        // "Nemotron3Diarizer_low_int8.mlmodelc". When the rest is not a preset, control falls
        // through to the comparisons below, where no name ends in the suffix, and the result is
        // nullopt.
        if (auto base = preset(name.substr(0, name.size() - suffix.size()))) {
            static const std::string from = ".mlmodelc", to = "_int8.mlmodelc";
            std::string& file = base->modelFileName;
            // The search resumes behind the inserted text because the replacement itself contains
            // ".mlmodelc"; resuming at the same position would match it again without end.
            for (std::size_t at = file.find(from); at != std::string::npos; at = file.find(from, at + to.size()))
                file.replace(at, from.size(), to);
            return base;
        }
    }
    // The split presets differ from each other only in chunk length and file. Their splitGraph
    // flag changes both the hub subdirectory and the model call the diarizer makes.
    auto split = [](std::int64_t chunkLen, const char* file) {
        return Nemotron3Config{chunkLen, 0, 4, 40, 264, 40, file, true};
    };
    if (name == "offline") return offline;
    if (name == "low") return low;
    if (name == "verylow") return veryLow;
    if (name == "ultra") return ultraLow;
    if (name == "fast") return fast;
    if (name == "fast24") return fast24;
    if (name == "fast32") return fast32;
    if (name == "fast128") return fast128;
    if (name == "efficient") return efficient;
    if (name == "fast32-split") return split(32, "Nemotron3Diarizer_s32_split.mlmodelc");
    if (name == "fast32-split-w8a8") return split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc");
    if (name == "c128-split") return split(128, "Nemotron3Diarizer_c128_split.mlmodelc");
    if (name == "c128-split-w8a8") return split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc");
    if (name == "c192-split") return split(192, "Nemotron3Diarizer_c192_split.mlmodelc");
    if (name == "c256-split") return split(256, "Nemotron3Diarizer_c256_split.mlmodelc");
    return std::nullopt;
}

}  // namespace zuruduve
