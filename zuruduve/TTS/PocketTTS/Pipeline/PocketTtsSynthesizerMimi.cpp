// PocketTtsSynthesizer: the streaming Mimi decoder's state and step.
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/accel/Half.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

}  // namespace

// Returns the first count elements as floats, in logical order. An array that is too short gives
// no value, which callers can tell apart from the empty vector returned for a count of zero.
std::optional<std::vector<float>> PocketTtsSynthesizer::readFloatArray(const ml::MLMultiArray& array,
                                                                       std::size_t count) {
    if (count == 0) return std::vector<float>{};
    if (array.count() < 0 || static_cast<std::uint64_t>(array.count()) < count) return std::nullopt;
    std::vector<float> out(count);
    const std::size_t size = ml::elementSize(array.dataType());
    // Bulk copies are possible only if the elements lie next to each other and the buffer really
    // covers count of them. Strided arrays and other element types use the slower loop at the end,
    // which converts one element at a time.
    if (array.isContiguous() && array.byteCount() >= count * size) {
        if (array.dataType() == ml::MLMultiArrayDataType::Float32) {
            std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
            return out;
        }
        if (array.dataType() == ml::MLMultiArrayDataType::Float16) {
            platform::accel::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), out.data(), count);
            return out;
        }
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    return out;
}

// Creates the tensors the decoder starts a stream with, one for each declared shape. Values come
// from a file named after the tensor; without such a file the tensor stays zero and nothing is
// logged.
PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& languageRoot,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
    const std::filesystem::path folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        ml::MLMultiArray array(shape, ml::MLMultiArrayDataType::Float32);
        bool empty = false;
        // A dimension of zero means there are no elements to read, so no file is looked up, but
        // the tensor is still stored because the decoder step looks up its inputs by name.
        for (auto d : shape) empty = empty || d == 0;
        if (!empty) {
            const std::filesystem::path file = folder / (name + ".bin");
            std::error_code ec;
            if (std::filesystem::is_regular_file(file, ec)) {
                // The file is raw 32-bit floats without a header, so its size must match exactly:
                // a shape of 1 x 64 x 2 needs 128 x 4 = 512 bytes.
                const auto expected = static_cast<std::uintmax_t>(array.count()) * 4;
                const auto size = std::filesystem::file_size(file, ec);
                if (ec) throw std::filesystem::filesystem_error("cannot read Mimi state file", file, ec);
                if (size == expected) {
                    std::ifstream in(file, std::ios::binary);
                    // A size that fits but a read that fails is an error rather than a reason to
                    // start from zeros, as the tensor could be partly filled by then.
                    if (!in.read(static_cast<char*>(array.dataPointer()), static_cast<std::streamsize>(expected)))
                        throw std::filesystem::filesystem_error(
                            "cannot read Mimi state file", file, std::make_error_code(std::errc::io_error));
                } else {
                    // The state starts at zero, as for a missing file, but the damaged pack is worth a line.
                    logger().warning("PocketTTS Mimi state file " + file.filename().string() + " has " +
                                     std::to_string(size) + " bytes, expected " + std::to_string(expected) +
                                     "; starting from zeros");
                }
            }
        }
        state.tensors.insert_or_assign(name, std::move(array));
    }
    return state;
}

// Decodes one latent frame into samplesPerFrame samples. The decoder's memory between frames lives
// in state, so the frames of a stream must be passed in order with the same state object.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const ml::MLModel& model, const PocketTtsMimiKeys& mimiKeys) {
    constexpr std::size_t dim = PocketTtsConstants::latentDim;
    ml::MLMultiArray input({1, static_cast<std::int64_t>(dim)}, ml::MLMultiArrayDataType::Float32);
    // A latent longer than latentDim is cut to fit the input.
    input.setFloats(latent.data(), std::min(latent.size(), dim));
    std::map<std::string, ml::MLFeatureValue> inputs{{"latent", input}};
    for (const auto& pair : mimiKeys.stateMapping) {
        auto it = state.tensors.find(pair.input);
        if (it == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = it->second;
    }
    const auto output =
        model.prediction(ml::MLDictionaryFeatureProvider(std::move(inputs)), ml::MLPredictionOptions());
    auto audio = output.multiArray(mimiKeys.audioOutput);
    std::optional<std::vector<float>> samples;
    // Surplus samples are dropped. An output with too few is reported the same way as a missing
    // one.
    if (audio) samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
    if (!samples) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // The audio is checked first, so a failure there leaves the state as it was. Each output is
    // stored under its input name, which is where the next call looks for it. If a state output is
    // missing here, the tensors before it are already replaced.
    for (const auto& pair : mimiKeys.stateMapping) {
        auto next = output.multiArray(pair.output);
        if (!next)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input +
                                                   ")");
        state.tensors.insert_or_assign(pair.input, *next);
    }
    // The explicit move is needed because the vector sits inside an optional; returning *samples
    // alone would copy it.
    return std::move(*samples);
}

}  // namespace zuruduve
