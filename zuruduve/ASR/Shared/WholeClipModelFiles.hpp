#pragma once
// File handling shared by the whole-clip recognisers that keep a few models
// and a "vocab.json" in one folder (SenseVoice, Paraformer; Cohere reads its
// vocabulary through the same helpers).
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve::WholeClipModelFiles {

// Loads `<baseName>.mlmodelc` from `folder`, or, when only
// `<baseName>.mlpackage` is there, a compilation of it made in a private
// scratch folder that is removed once the model is loaded. Neither present:
// ASRError::processingFailed(notFoundPrefix + baseName).
ml::MLModel loadModel(const std::filesystem::path& folder, const std::string& baseName,
                      const ml::MLModelConfiguration& configuration, const std::string& notFoundPrefix);

// Compiles `package` into `scratch` (which must not exist), loads the
// compiled model and removes `scratch`, whether or not that worked.
ml::MLModel loadCompiledCopy(const std::filesystem::path& package, const std::filesystem::path& scratch,
                             const ml::MLModelConfiguration& configuration);

// "vocab.json" of `folder`: a JSON array of strings (index = id) or an object
// whose decimal-integer keys map to string pieces (other keys skipped).
// Anything else: ASRError::processingFailed
// "Failed to parse vocab.json (expected array or dict)". A file that cannot be
// read throws the file error.
std::map<int, std::string> loadVocabulary(const std::filesystem::path& folder);
std::map<int, std::string> parseVocabulary(const std::string& bytes);
// The bytes of `folder`/"vocab.json"; throws the file error when it cannot be read.
std::string readVocabularyFile(const std::filesystem::path& folder);
// An object of string pieces keyed by decimal integers (keys that are not,
// or lie outside the int range, are skipped); nullopt for any other JSON.
std::optional<std::map<int, std::string>> piecesByDecimalKey(const nlohmann::json& document);

// Copies the first `frames` rows of `width` values of a [1, T, width]
// array (any numeric type, read through its strides) into `destination`.
// False, copying nothing, when the array is not of that form or has fewer
// than `frames` rows.
bool copyRows(const ml::MLMultiArray& source, std::int64_t frames, std::int64_t width, float* destination);

// Runs a front end on "waveform" [1, N] (the samples times `scale`) and
// returns its "features" when they are of the form [1, T, width].
std::optional<ml::MLMultiArray> waveformFeatures(const ml::MLModel& model, std::span<const float> audio, float scale,
                                                 std::int64_t width);

// A one-element Int32 array, for the length and id inputs.
ml::MLMultiArray int32Scalar(std::int64_t value);

// Without spaces and tabs at both ends (line breaks stay).
std::string trimHorizontalWhitespace(const std::string& text);

}  // namespace zuruduve::WholeClipModelFiles
