/*
 * Loads the models and the psi vector that offline diarization runs on, and decodes that vector
 * from its JSON form. load makes two passes through ModelHub, because the FBANK model is pinned to
 * the CPU while the other three follow the caller's compute units, then reads psi from under the
 * same root. loadPLDAPsi picks the file; decodePLDAPsi checks its structure and turns the Base64
 * payload into numbers. A failure in these steps leaves as an exception, so the caller gets a
 * complete set or none.
 */
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/system/JsonReader.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

// Built on the first call and once only, even if several threads arrive together.
const AppLogger& logger() {
    static const AppLogger l("OfflineDiarizerModels");
    return l;
}

// Copies the model out and leaves the map entry in place. file is the lookup key, while name only
// labels the error thrown when the key is absent.
ml::MLModel take(std::map<std::string, ml::MLModel>& models, const char* file, const char* name) {
    auto it = models.find(file);
    if (it == models.end()) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

// Standard Base64; characters outside the alphabet are skipped, nothing but
// skipped characters and fill may follow the first "=".
bool decodeBase64(std::string_view text, std::string& out) {
    std::uint32_t buffer = 0;
    int bits = 0, sextets = 0;
    bool fill = false;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else {
            if (c == '=') fill = true;
            continue;
        }
        // A data character after "=" makes the whole text invalid.
        if (fill) return false;
        // Old bits may fall off the top of the 32-bit buffer: at most 12 are pending after this
        // step, and the mask below keeps just one byte.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++sextets;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // A single leftover sextet holds 6 bits, too few for a byte, so a count of 4n+1 is rejected.
    // Two or three leftovers pass even without fill: "AACAPw" has 6 sextets and yields the bytes
    // 00 00 80 3F. On failure out keeps what was already appended.
    return sextets % 4 != 1;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::string OfflineDiarizerModels::computeUnitsLabel(ml::MLComputeUnits units) {
    switch (units) {
        case ml::MLComputeUnits::cpuOnly: return ".cpuOnly";
        case ml::MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
        case ml::MLComputeUnits::all: return ".all";
        case ml::MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<ml::MLModelConfiguration>& configuration,
                                                  DownloadProgressHandler progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    const fs::path root = directory.value_or(defaultModelsDirectory());
    logger().info("Loading offline diarization models from " + root.string());
    const auto start = std::chrono::steady_clock::now();
    // Only computeUnits is taken from the configuration; its other settings have no effect here.
    const ml::MLComputeUnits units = configuration ? configuration->computeUnits : ml::MLComputeUnits::all;

    auto main = ModelHub::loadModels(Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile},
                                     root, units, std::string("offline"), DownloadConfig::defaultConfig(),
                                     progressHandler);
    ml::MLModel segmentation = take(main, names::segmentationFile, names::segmentation);
    ml::MLModel embedding = take(main, names::embeddingFile, names::embedding);
    ml::MLModel pldaRho = take(main, names::pldaRhoFile, names::pldaRho);
    auto fbank = ModelHub::loadModels(Repo::diarizer, {names::fbankFile}, root, ml::MLComputeUnits::cpuOnly,
                                      std::string("offline"), DownloadConfig::defaultConfig(), progressHandler);
    // The values must follow the declaration order of the struct. The psi vector and the duration
    // start empty and are filled in below.
    OfflineDiarizerModels models{std::move(segmentation), take(fbank, names::fbankFile, names::fbank),
                                 std::move(embedding), std::move(pldaRho), {}, 0};
    models.pldaPsi = loadPLDAPsi(root);
    // Spans both loadModels calls and the psi read, so fetching time counts too, not compilation
    // alone.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Offline diarization models ready (compile: " +
                  platform::system::formatPrintf("%.3f", models.compilationDuration) +
                  "s, computeUnits: segmentation/embedding/plda=" + computeUnitsLabel(units) + ", fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    static constexpr std::array<const char*, 4> candidates = {
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json", "speaker-diarization-offline/plda-parameters.json"};
    // Order is priority: the first candidate that exists is used, and a failure to open or decode
    // it throws instead of moving on to the next.
    for (const char* candidate : candidates) {
        const fs::path path = directory / candidate;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present and then
        // fails at the open below.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw fs::filesystem_error("cannot open the PLDA parameters", path,
                                            std::make_error_code(std::errc::permission_denied));
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) throw fs::filesystem_error("cannot read the PLDA parameters", path,
                                                 std::make_error_code(std::errc::io_error));
        return decodePLDAPsi(bytes.str());
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

std::vector<double> OfflineDiarizerModels::decodePLDAPsi(std::string_view json) {
    const nlohmann::json document = platform::system::JsonReader::parse(json);
    // Builds the one error shared by each structural check, so the message does not tell which
    // level of tensors, psi, data_base64 was wrong.
    const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!document.is_object()) throw failed();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw failed();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failed();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw failed();
    std::string raw;
    if (!decodeBase64(data->get_ref<const std::string&>(), raw)) throw failed();
    if (raw.size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    // Integer division ignores 1 to 3 trailing bytes: 10 bytes give 2 values.
    std::vector<double> values(raw.size() / 4);
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::uint32_t word = 0;
        // Goes from the highest byte down, reading the data as little-endian whatever the host's
        // byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0. The unsigned cast stops bytes
        // above 0x7F from sign-extending into the word.
        for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(raw[4 * k + static_cast<std::size_t>(b)]);
        values[k] = static_cast<double>(std::bit_cast<float>(word));
    }
    return values;
}

}  // namespace zuruduve
