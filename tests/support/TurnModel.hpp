#pragma once
// A tiny stand-in for the published end-of-turn model: the real file layout
// (the four files of "smart_turn.mlmodelc", no metadata.json), the real
// features ("audio" Float32 [1, 128000] -> "probability" Float32 [1, 1]) and
// a linear layer whose weights make the answer easy to predict:
//
//   auto files = testsupport::TurnModel::files(testsupport::TurnModel::Answer::lastSample);
//   hub.addFile("bellwright/Smart-Turn-v3.2-CoreML", path, files.at(path), {.revision = rev});
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

class TurnModel {
public:
    enum class Answer {
        lastSample,  // "probability" is the input's last element
        mean,        // the mean of all 128000 elements
        misnamed,    // the output is called "score", so there is no "probability"
    };

    static constexpr const char* repository = "bellwright/Smart-Turn-v3.2-CoreML";

    // Writes "smart_turn.mlmodelc" into `folder`; returns the model folder.
    static std::filesystem::path write(const std::filesystem::path& folder, Answer answer = Answer::lastSample);
    // The bytes of the four files, keyed by their path relative to the turn
    // folder ("smart_turn.mlmodelc/model.mil", ...).
    static std::map<std::string, std::string> files(Answer answer = Answer::lastSample);
};

}  // namespace testsupport
