/*
 * Loads models and their vocabulary from a folder and moves samples and features in and out of
 * arrays. A compiled model is preferred; otherwise loadModel hands the package to
 * loadCompiledCopy, which cleans up its own output. loadVocabulary joins the file read to the JSON
 * parse, which accepts a list of pieces or an object keyed by id. The array helpers check the
 * shape before touching data and report a mismatch as false or nullopt. The functions share no
 * state.
 */
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/package/PackageCompiler.hpp"
#include "platform/system/JsonReader.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

namespace zuruduve::WholeClipModelFiles {
namespace fs = std::filesystem;

ml::MLModel loadModel(const fs::path& folder, const std::string& baseName, const ml::MLModelConfiguration& configuration,
                      const std::string& notFoundPrefix) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing a
    // filesystem error.
    std::error_code ec;
    const fs::path compiled = folder / (baseName + ".mlmodelc");
    // The compiled model wins even when the package is there too; the two are not compared for
    // age.
    if (fs::exists(compiled, ec)) return ml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (baseName + ".mlpackage");
    if (!fs::exists(package, ec)) throw ASRError::processingFailed(notFoundPrefix + baseName);
    // Compiled into a private folder that goes once the model is loaded (the
    // loaded model keeps its weights mapped), so neither the model folder nor
    // the temporary folder keeps a copy.
    std::random_device rd;
    // The random part keeps two loads of the same model from sharing a scratch folder. It lies
    // beside the package, so this path needs a model folder that can be written to.
    const fs::path scratch =
        folder / ("." + baseName + ".compiling-" + std::to_string(rd()) + std::to_string(rd()) + ".mlmodelc");
    return loadCompiledCopy(package, scratch, configuration);
}

ml::MLModel loadCompiledCopy(const fs::path& package, const fs::path& scratch,
                             const ml::MLModelConfiguration& configuration) {
    // Declared before the compilation, so a half-written result is removed when compiling or
    // loading throws. On success the returned model is built first and the folder goes afterwards.
    // The error code keeps a failed removal from throwing out of the destructor.
    struct Remove {
        const fs::path& p;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(p, ignored);
        }
    } remove{scratch};
    ml::package::compilePackage(package, scratch);
    return ml::MLModel::load(scratch, configuration);
}

// The position in an array is the id: ["a", "b"] gives 0 for "a" and 1 for "b". An empty array or
// object gives an empty map, not an error.
std::map<int, std::string> parseVocabulary(const std::string& bytes) {
    const auto failure = [] { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); };
    const nlohmann::json document = platform::system::JsonReader::parse(bytes, false);
    // The parser was told not to throw, so malformed JSON shows up as a discarded document and
    // gets the same error as a wrong form.
    if (document.is_discarded()) throw failure();
    std::map<int, std::string> vocabulary;
    if (document.is_array()) {
        for (const auto& piece : document)
            if (!piece.is_string()) throw failure();
        int id = 0;
        for (const auto& piece : document) vocabulary[id++] = piece.get<std::string>();
        return vocabulary;
    }
    auto pieces = piecesByDecimalKey(document);
    if (!pieces) throw failure();
    return std::move(*pieces);
}

// A value that is not a string rejects the whole object, while an unusable key just drops its
// entry: {"0": "a", "x": "b"} gives one piece, {"0": "a", "x": 1} gives nullopt.
std::optional<std::map<int, std::string>> piecesByDecimalKey(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    for (const auto& item : document.items())
        if (!item.value().is_string()) return std::nullopt;
    std::map<int, std::string> vocabulary;
    for (const auto& item : document.items()) {
        const auto id = StringUtils::parseDecimalInteger(item.key());
        // The range is tested before the cast to int, so a large key is skipped rather than
        // wrapped onto another id.
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        vocabulary[static_cast<int>(*id)] = item.value().get<std::string>();
    }
    return vocabulary;
}

std::string readVocabularyFile(const fs::path& folder) {
    const fs::path file = folder / "vocab.json";
    // Binary mode hands the bytes to the parser without line-end translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("The file \"vocab.json\" couldn't be opened.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("The file \"vocab.json\" couldn't be read.");
    return bytes;
}

std::map<int, std::string> loadVocabulary(const fs::path& folder) { return parseVocabulary(readVocabularyFile(folder)); }

// Writes the rows packed, so `destination` needs room for frames * width floats whatever padding
// the source has.
bool copyRows(const ml::MLMultiArray& source, std::int64_t frames, std::int64_t width, float* destination) {
    const auto& shape = source.shape();
    // The number of dimensions is tested before any is indexed. A batch larger than one passes,
    // and its first entry is read.
    if (frames < 0 || shape.size() != 3 || shape[0] < 1 || shape[2] != width || shape[1] < frames) return false;
    if (frames == 0) return true;
    const auto& strides = source.strides();
    // Strides count elements, not bytes, as they are added to typed pointers.
    const std::int64_t rowStride = strides[1], columnStride = strides[2];
    const auto type = source.dataType();
    const std::size_t n = static_cast<std::size_t>(width);
    // Without gaps the wanted rows are one block at the start of the data, so a single copy does.
    if (type == ml::MLMultiArrayDataType::Float32 && source.isContiguous()) {
        std::memcpy(destination, source.dataPointer(), static_cast<std::size_t>(frames) * n * sizeof(float));
    } else if (type == ml::MLMultiArrayDataType::Float32 && columnStride == 1) {
        // Values are adjacent within a row but rows may be padded: with width 4 and a row stride
        // of 16, row 2 is read from element 32 and written at 8.
        const auto* base = static_cast<const float*>(source.dataPointer());
        for (std::int64_t t = 0; t < frames; ++t)
            std::memcpy(destination + t * width, base + t * rowStride, n * sizeof(float));
    } else if (type == ml::MLMultiArrayDataType::Float16 && columnStride == 1) {
        // Same row steps as above, with each row widened to float as it is copied.
        const auto* base = static_cast<const std::uint16_t*>(source.dataPointer());
        for (std::int64_t t = 0; t < frames; ++t) platform::accel::halfToFloat(base + t * rowStride, destination + t * width, n);
    } else {
        // Other element types and spread-out columns go value by value, the slowest way.
        for (std::int64_t t = 0; t < frames; ++t)
            for (std::int64_t k = 0; k < width; ++k)
                destination[t * width + k] = static_cast<float>(source.value({0, t, k}));
    }
    return true;
}

// Gives nullopt for a missing output as well as a wrong shape. The number of rows is not checked
// here; copyRows does that for the rows it is asked for.
std::optional<ml::MLMultiArray> waveformFeatures(const ml::MLModel& model, std::span<const float> audio, float scale,
                                                 std::int64_t width) {
    ml::MLMultiArray waveform({1, static_cast<std::int64_t>(audio.size())}, ml::MLMultiArrayDataType::Float32);
    auto* w = static_cast<float*>(waveform.dataPointer());
    // Scales into the new array, leaving the caller's samples alone. With a scale of 32768, a
    // sample of 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) w[i] = audio[i] * scale;
    auto features = model.prediction(ml::MLDictionaryFeatureProvider({{"waveform", waveform}})).multiArray("features");
    if (!features) return std::nullopt;
    const auto& shape = features->shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != width) return std::nullopt;
    return features;
}

// The value must fit in 32 bits, as the cast does not check it.
ml::MLMultiArray int32Scalar(std::int64_t value) {
    ml::MLMultiArray a({1}, ml::MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(a.dataPointer()) = static_cast<std::int32_t>(value);
    return a;
}

// Text of blanks alone gives an empty string, since the first loop runs to the end and the second
// has nothing left. Comparing bytes suits UTF-8, where neither blank occurs inside a longer
// character.
std::string trimHorizontalWhitespace(const std::string& text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace zuruduve::WholeClipModelFiles
