/*
 * Builds small Inflect encoder and synthesizer bundles whose outputs can be worked out by hand.
 * The encoder looks up prior mean, prior log deviation and log duration in per-id tables, and the
 * synthesizer stretches one value per frame over a hop of samples. The repository writer gives
 * both the same channel count, so encoder priors fit the synthesizer's z_p input, and the serving
 * function writes such a folder to a temporary directory and puts it on the fake hub.
 */
#include "tests/support/InflectModels.hpp"

#include <cmath>
#include <limits>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectSymbols.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using zuruduve::InflectVariant;
namespace InflectConstants = zuruduve::InflectConstants;

namespace {

const std::string kRepo = "Vuzudarad/inflect-v2-coreml";
constexpr std::int64_t kTokens = InflectConstants::encoderTokens;
// Rows in the per-id tables; token ids index them directly, so they must stay below this count.
constexpr std::int64_t kIds = static_cast<std::int64_t>(zuruduve::InflectSymbols::count);

int channelsOf(InflectVariant variant, const InflectModelOptions& o) {
    return o.channels > 0 ? o.channels : InflectConstants::interChannels(variant);
}

// Inverts the reader's ceil(exp(logw)) for whole counts. Taking off a half keeps the result away
// from an integer edge, so float rounding cannot shift it: 2 frames store ln(1.5), and ceil(1.5)
// is 2 again.
float logwFor(float frames) {
    // Comes first so that negative infinity is stored as it is and not caught by the zero-frame
    // case below.
    if (!std::isfinite(frames)) return frames;
    if (frames <= 0.0f) return -1000.0f;  // exp underflows to 0
    return std::log(frames - 0.5f);
}

// Per-id table [ids, C], gathered by the tokens, as [1, C, 512] times the mask.
MilValue priorOutput(ModelWriter& w, const MilValue& tokens, const MilValue& mask, std::int64_t c,
                     const std::string& name, float (*value)(std::int32_t, int)) {
    std::vector<float> table(static_cast<std::size_t>(kIds * c));
    for (std::int64_t id = 0; id < kIds; ++id)
        for (std::int64_t k = 0; k < c; ++k)
            table[static_cast<std::size_t>(id * c + k)] = value(static_cast<std::int32_t>(id), static_cast<int>(k));
    auto t = w.constant(name + "_table", "fp32", {kIds, c}, table);
    // Gathering rows puts the channels last, hence the transpose. The mask has a single channel
    // and broadcasts over all c, which zeroes the masked positions.
    auto g = w.op("gather", {{"x", t}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens, c});
    auto gt = w.op("transpose", {{"x", g}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, c, kTokens});
    return w.op("mul", {{"x", gt}, {"y", mask}}, "fp32", {1, c, kTokens}, name);
}

}  // namespace

// Differs by id and, within a run of 7 channels, by channel, so swapped ids or a wrong axis show
// up in the values. Id 10 at channel 8 gives 0.02 - 0.15 + 0.0005 = -0.1295.
float inflectPriorMean(std::int32_t id, int channel) {
    return 0.002f * static_cast<float>(id) - 0.15f + 0.0005f * static_cast<float>(channel % 7);
}

// Stays close to -2 and repeats every 5 channels and 3 ids: id 4 at channel 6 gives -2 + 0.01 -
// 0.001 = -1.991.
float inflectPriorLogStd(std::int32_t id, int channel) {
    return -2.0f + 0.01f * static_cast<float>(channel % 5) - 0.001f * static_cast<float>(id % 3);
}

fs::path writeInflectEncoder(const fs::path& bundle, int channels, const InflectModelOptions& o) {
    ModelWriter w;
    const std::int64_t c = channels;
    auto tokens = w.input("tokens", "int32", {1, kTokens});
    auto mask = w.input("x_mask", "fp32", {1, 1, kTokens});
    w.output(priorOutput(w, tokens, mask, c, "m_p", &inflectPriorMean));
    w.output(priorOutput(w, tokens, mask, c, "logs_p", &inflectPriorLogStd));
    // Ids start at the default duration and listed ones then override it; listed ids outside the
    // table are ignored. Unlike the two priors, logw is not multiplied by the mask, so masked
    // positions still carry a duration.
    std::vector<float> durations(static_cast<std::size_t>(kIds), logwFor(o.defaultFrames));
    for (const auto& [id, frames] : o.frames)
        if (id >= 0 && id < kIds) durations[static_cast<std::size_t>(id)] = logwFor(frames);
    auto table = w.constant("logw_table", "fp32", {kIds}, durations);
    auto g = w.op("gather", {{"x", table}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens});
    w.output(w.op("expand_dims", {{"x", g}, {"axes", w.ints({1})}}, "fp32", {1, 1, kTokens}, "logw"));
    return w.write(bundle);
}

fs::path writeInflectSynthesizer(const fs::path& bundle, int channels, int frames, const InflectModelOptions& o) {
    ModelWriter w;
    const std::int64_t c = channels, f = frames, hop = InflectConstants::hopLength;
    auto z = w.input("z_p", "fp32", {1, c, f});
    auto mask = w.input("y_mask", "fp32", {1, 1, f});
    MilValue perFrame;
    if (o.echoMask) {
        // The sum puts the number of valid frames into the audio itself: with 3 ones in the mask,
        // those frames read 0.003 and the others 0. z_p has no influence in this mode, just as the
        // mask has none in the other.
        auto sum = w.op("reduce_sum", {{"x", mask}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32",
                        {1, 1, 1});
        auto scaled = w.op("mul", {{"x", sum}, {"y", w.scalar(0.001f)}}, "fp32", {1, 1, 1});
        perFrame = w.op("mul", {{"x", mask}, {"y", scaled}}, "fp32", {1, 1, f});
    } else {
        perFrame = w.op("reduce_mean", {{"x", z}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                        {1, 1, f});
    }
    // Turning the frames into a column before tiling repeats each value in place: frames a, b
    // become a run of hop a's followed by a run of hop b's. Tiling the row directly would give a,
    // b, a, b.
    auto column = w.op("reshape", {{"x", perFrame}, {"shape", w.ints({1, frames, 1})}}, "fp32", {1, f, 1});
    auto tiled = w.op("tile", {{"x", column}, {"reps", w.ints({1, 1, static_cast<std::int32_t>(hop)})}}, "fp32",
                      {1, f, hop});
    const bool cast = o.audioType != "fp32";
    // The output name belongs to the last operation, so the reshape goes unnamed when a cast
    // follows it.
    auto audio = w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, static_cast<std::int32_t>(f * hop)})}}, "fp32",
                      {1, f * hop}, cast ? "" : o.audioName);
    if (cast) audio = w.op("cast", {{"x", audio}, {"dtype", w.string(o.audioType)}}, o.audioType, {1, f * hop}, o.audioName);
    w.output(audio);
    return w.write(bundle);
}

void writeInflectRepository(const fs::path& variantFolder, InflectVariant variant, const InflectModelOptions& o) {
    const int c = channelsOf(variant, o);
    writeInflectEncoder(variantFolder / zuruduve::ModelNames::Inflect::encoderFile, c, o);
    std::vector<int> buckets = o.buckets;
    if (buckets.empty()) buckets.assign(InflectConstants::frameBuckets.begin(), InflectConstants::frameBuckets.end());
    // The bucket is both the frame count of the model and the key of its file name, so the two
    // cannot drift apart.
    for (int bucket : buckets)
        writeInflectSynthesizer(variantFolder / zuruduve::ModelNames::Inflect::synthesizerFile(bucket), c, bucket, o);
}

void serveInflectRepository(FakeHub& hub, InflectVariant variant, const InflectModelOptions& o) {
    TempDirectory tmp;
    writeInflectRepository(tmp.path(), variant, o);
    serveFolder(hub, kRepo, tmp.path(), variant.subdirectory());
}

}  // namespace testsupport
