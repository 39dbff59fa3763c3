#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"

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

// No buffer of one model or its front end may exceed this many floats.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;

std::optional<std::int64_t> product(std::initializer_list<std::int64_t> factors) {
    std::int64_t p = 1;
    for (auto f : factors) {
        if (f < 0 || __builtin_mul_overflow(p, f, &p) || p > kMaxElements) return std::nullopt;
    }
    return p;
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
    const std::pair<const char*, std::int64_t> counts[] = {
        {"chunkSize", chunkSize_},     {"maxSpeakers", maxSpeakers_}, {"sampleRate", sampleRate_},
        {"maxNspks", maxNspks_},       {"hopLength", hopLength_},     {"winLength", winLength_},
        {"nMels", nMels_},             {"contextSize", contextSize_}, {"subsampling", subsampling_},
        {"nUnits", nUnits_},           {"nHeads", nHeads_},           {"encNLayers", encNLayers_},
        {"decNLayers", decNLayers_},   {"convKernelSize", convKernelSize_}};
    for (const auto& [field, value] : counts)
        if (value < 1 || value > kMaxElements) invalid(field);
    if (winLength_ > (std::int64_t{1} << 20)) invalid("winLength");
    if (convDelay_ < 0 || convDelay_ > kMaxElements) invalid("convDelay");
    if (!std::isfinite(frameDurationSeconds_) || frameDurationSeconds_ <= 0.0f) invalid("frameDurationSeconds");
    // A retention head narrower than one unit has no state to carry.
    if (nHeads_ > nUnits_) invalid("nHeads");

    const std::int64_t hd = headDim();
    if (!product({encNLayers_, nHeads_, hd, hd})) invalid("encNLayers");
    if (!product({decNLayers_, maxNspks_, nHeads_, hd, hd})) invalid("decNLayers");
    if (!product({encNLayers_, convKernelSize_, nUnits_})) invalid("convKernelSize");
    if (!product({nUnits_, 2, convDelay_})) invalid("convDelay");
    if (!product({chunkSize_, maxSpeakers_})) invalid("maxSpeakers");
    const auto chunkMel = product({subsampling_, chunkSize_});
    if (!chunkMel || !product({*chunkMel, nMels_, 2})) invalid("subsampling");
    const auto audioChunk = product({*chunkMel, hopLength_});
    if (!audioChunk || !product({*audioChunk + nFFT(), 2})) invalid("hopLength");
    const auto window = product({2, contextSize_}).value_or(kMaxElements);
    if (!product({*chunkMel + window + 1, nMels_, 2})) invalid("contextSize");
    if (!product({hopLength_, contextSize_ + convDelay_ * subsampling_ + 1})) invalid("convDelay");
    if (!product({nMels_, nFFT() / 2 + 1})) invalid("nMels");
    if (sampleRate_ > 1'000'000) invalid("sampleRate");
}

}  // namespace zuruduve
