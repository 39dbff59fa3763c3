#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {
namespace {

using json = nlohmann::json;

// "conv_kernel_size" -> "convKernelSize"; leading and trailing underscores
// stay, a key without inner underscores is unchanged.
std::string fromSnakeCase(const std::string& key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string::npos) return key;
    const auto last = key.find_last_not_of('_');
    const std::string core = key.substr(first, last - first + 1);
    if (core.find('_') == std::string::npos) return key;
    std::string out = key.substr(0, first);
    bool firstWord = true;
    std::size_t i = 0;
    while (i <= core.size()) {
        const auto end = std::min(core.find('_', i), core.size());
        std::string word = core.substr(i, end - i);
        if (!word.empty()) {
            if (!firstWord) {
                for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            out += word;
            firstWord = false;
        }
        i = end + 1;
    }
    return out + key.substr(last + 1);
}

std::int64_t integer(const json& object, const char* key) {
    const json& v = object.at(key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw json::out_of_range::create(406, std::string("number out of range for '") + key + "'", &v);
        return static_cast<std::int64_t>(u);
    }
    return v.get_ref<const json::number_integer_t&>();  // the library's type error for anything else
}

float number(const json& object, const char* key) {
    const json& v = object.at(key);
    if (v.is_number()) return v.get<float>();
    return static_cast<float>(v.get_ref<const json::number_float_t&>());
}

[[noreturn]] void invalid(const char* field) {
    throw LSEENDError::initializationFailed(std::string("Invalid LS-EEND metadata: ") + field);
}

// Plausible ranges of the published models' values, with ample room: a
// downloaded metadata sizes every allocation of the diarizer.
constexpr std::int64_t kMaxSpeakerSlots = 64;      // maxSpeakers, maxNspks
constexpr std::int64_t kMaxMelBins = 512;          // nMels
constexpr std::int64_t kMaxFrames = 4096;          // chunkSize, contextSize, convDelay, convKernelSize
constexpr std::int64_t kMaxSubsampling = 64;       // mel frames per output frame
constexpr std::int64_t kMaxWindowSamples = 65536;  // winLength, hopLength
constexpr std::int64_t kMaxSampleRate = 384000;
constexpr std::int64_t kMaxUnits = 8192;  // nUnits
constexpr std::int64_t kMaxHeads = 256;
constexpr std::int64_t kMaxLayers = 128;  // encNLayers, decNLayers
// Every state, input, output and queue buffer together, as 32-bit floats:
// about half of what a session may hold, as an enrolment keeps a second
// copy of the state.
constexpr std::int64_t kMaxBufferBytes = std::int64_t{128} << 20;

// Floats an aligned tensor of `shape` takes, row padding included.
std::int64_t alignedFloats(const std::vector<std::int64_t>& shape) {
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    return strides[0] * shape[0];
}

}  // namespace

LSEENDMetadata::LSEENDMetadata(std::int64_t chunkSize, float frameDurationSeconds, std::int64_t maxSpeakers,
                               std::int64_t sampleRate, std::int64_t maxNspks, std::int64_t hopLength,
                               std::int64_t winLength, std::int64_t nMels, std::int64_t contextSize,
                               std::int64_t subsampling, std::int64_t convDelay, std::int64_t nUnits,
                               std::int64_t nHeads, std::int64_t encNLayers, std::int64_t decNLayers,
                               std::int64_t convKernelSize)
    : chunkSize_(chunkSize), frameDurationSeconds_(frameDurationSeconds), maxSpeakers_(maxSpeakers),
      sampleRate_(sampleRate), maxNspks_(maxNspks), hopLength_(hopLength), winLength_(winLength), nMels_(nMels),
      contextSize_(contextSize), subsampling_(subsampling), convDelay_(convDelay), nUnits_(nUnits), nHeads_(nHeads),
      encNLayers_(encNLayers), decNLayers_(decNLayers), convKernelSize_(convKernelSize) {}

LSEENDMetadata LSEENDMetadata::decode(std::string_view text) {
    json parsed = platform::system::JsonReader::parse(text);
    if (!parsed.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + parsed.type_name(), &parsed);
    json o = json::object();
    // Moved, not copied: a copy walks the whole value recursively.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) o[fromSnakeCase(it.key())] = std::move(it.value());
    return LSEENDMetadata(integer(o, "chunkSize"), number(o, "frameDurationSeconds"), integer(o, "maxSpeakers"),
                          integer(o, "sampleRate"), integer(o, "maxNspks"), integer(o, "hopLength"),
                          integer(o, "winLength"), integer(o, "nMels"), integer(o, "contextSize"),
                          integer(o, "subsampling"), integer(o, "convDelay"), integer(o, "nUnits"),
                          integer(o, "nHeads"), integer(o, "encNLayers"), integer(o, "decNLayers"),
                          integer(o, "convKernelSize"));
}

std::string LSEENDMetadata::encode() const {
    nlohmann::ordered_json o;
    o["chunkSize"] = chunkSize_;
    o["frameDurationSeconds"] = frameDurationSeconds_;
    o["maxSpeakers"] = maxSpeakers_;
    o["sampleRate"] = sampleRate_;
    o["maxNspks"] = maxNspks_;
    o["hopLength"] = hopLength_;
    o["winLength"] = winLength_;
    o["nMels"] = nMels_;
    o["contextSize"] = contextSize_;
    o["subsampling"] = subsampling_;
    o["convDelay"] = convDelay_;
    o["nUnits"] = nUnits_;
    o["nHeads"] = nHeads_;
    o["encNLayers"] = encNLayers_;
    o["decNLayers"] = decNLayers_;
    o["convKernelSize"] = convKernelSize_;
    return o.dump();
}

std::int64_t LSEENDMetadata::nFFT() const noexcept {
    if (winLength_ <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength_ && n <= std::numeric_limits<std::int64_t>::max() / 2) n *= 2;
    return n;
}

void LSEENDMetadata::validate() const {
    struct Bound {
        const char* field;
        std::int64_t value, low, high;
    };
    const Bound bounds[] = {
        {"chunkSize", chunkSize_, 1, kMaxFrames},
        {"maxSpeakers", maxSpeakers_, 1, kMaxSpeakerSlots},
        {"sampleRate", sampleRate_, 1, kMaxSampleRate},
        {"maxNspks", maxNspks_, 1, kMaxSpeakerSlots},
        {"hopLength", hopLength_, 1, kMaxWindowSamples},
        {"winLength", winLength_, 1, kMaxWindowSamples},
        {"nMels", nMels_, 1, kMaxMelBins},
        {"contextSize", contextSize_, 1, kMaxFrames},
        {"subsampling", subsampling_, 1, kMaxSubsampling},
        {"convDelay", convDelay_, 0, kMaxFrames},
        {"nUnits", nUnits_, 1, kMaxUnits},
        {"nHeads", nHeads_, 1, kMaxHeads},
        {"encNLayers", encNLayers_, 1, kMaxLayers},
        {"decNLayers", decNLayers_, 1, kMaxLayers},
        {"convKernelSize", convKernelSize_, 1, kMaxFrames},
    };
    for (const auto& b : bounds)
        if (b.value < b.low || b.value > b.high) invalid(b.field);
    if (!std::isfinite(frameDurationSeconds_) || frameDurationSeconds_ <= 0.0f) invalid("frameDurationSeconds");
    // A retention head narrower than one unit has no state to carry.
    if (nHeads_ > nUnits_) invalid("nHeads");
    // Windows that step past their own end would leave the queues' read
    // position beyond the data: hops within the FFT, mel windows no shorter
    // than a step.
    if (hopLength_ > nFFT()) invalid("hopLength");
    if (2 * contextSize_ + 1 < subsampling_) invalid("contextSize");

    // Within those ranges no product below leaves 64 bits. Each buffer is
    // charged to the field that sizes it most; over the cap, the largest
    // buffer's field is named. Aligned tensors count as allocated, their
    // rows padded: a head of width 1 takes 16 floats a row.
    const std::int64_t hd = headDim();
    const std::int64_t audioChunk = subsampling_ * chunkSize_ * hopLength_;
    const std::int64_t window = melFrames() * nMels_;
    // The end of a session flushes the right context and the CNN delay as
    // silence: its samples in the audio queue, its mel frames computed and queued.
    auto flushed = [&](std::int64_t frames) { return frames * (hopLength_ + 2 * nMels_); };
    const std::pair<const char*, std::int64_t> buffers[] = {
        // encoder retention and scale
        {"encNLayers", alignedFloats({encNLayers_, 1, nHeads_, hd, hd}) + alignedFloats({encNLayers_, 1})},
        // encoder convolution cache
        {"convKernelSize", alignedFloats({encNLayers_, 1, convKernelSize_, nUnits_})},
        // CNN window, decoder masks, the delay's flushed silence
        {"convDelay", alignedFloats({1, nUnits_, 2 * convDelay_}) + convDelay_ + 2 * chunkSize_ +
                          flushed(convDelay_ * subsampling_)},
        // decoder retention and scale
        {"decNLayers", alignedFloats({decNLayers_, maxNspks_, nHeads_, hd, hd}) + alignedFloats({decNLayers_, 1})},
        // the probabilities
        {"maxSpeakers", alignedFloats({1, chunkSize_, maxSpeakers_})},
        // model input, mel queue, the right context's flushed silence
        {"contextSize", 3 * window + flushed(contextSize_)},
        // the audio queue and the flush's padding to whole chunks
        {"hopLength", 3 * (audioChunk + nFFT())},
        // the mel filter bank
        {"nMels", nMels_ * (nFFT() / 2 + 1)},
    };
    std::int64_t total = 0;
    const char* largest = buffers[0].first;
    std::int64_t largestCount = 0;
    for (const auto& [field, count] : buffers) {
        total += count;
        if (count > largestCount) {
            largest = field;
            largestCount = count;
        }
    }
    if (total > kMaxBufferBytes / static_cast<std::int64_t>(sizeof(float))) invalid(largest);
}

}  // namespace zuruduve
