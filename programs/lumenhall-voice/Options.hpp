#pragma once
// The command line of lumenhall-voice and the mode it selects. Parsing is a
// pure function of the arguments, the home folder and the current folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/ModelPaths.hpp"

namespace lumenhall {

struct Options {
    enum class Mode { interactive, transcribe, say, help };

    Mode mode = Mode::interactive;
    // --models, or ".lumen-hall/models/voice" under the home folder.
    ModelPaths models;
    // Interactive mode: --models itself; without it the default is applied
    // only when a "prepare" names no folder.
    std::optional<std::filesystem::path> modelsOption;
    std::filesystem::path transcribeFile;  // transcribe mode
    std::string sayText;                   // say mode
    std::string voice = "af_heart";        // say mode
    std::optional<std::filesystem::path> inputFile;  // interactive mode; none means the microphone
    bool mute = false;                               // interactive mode

    bool operator==(const Options& other) const = default;
};

struct OptionsContext {
    std::filesystem::path homeDirectory;
    // Relative paths resolve against it; empty leaves them relative.
    std::filesystem::path currentDirectory;
};

// `arguments` starts with the program path. The first occurrence of an
// option counts, and its value is the next argument whatever it looks like;
// an option that is the last argument counts as absent. --transcribe wins
// over --say, either over the interactive mode; --help or -h (when it is not
// some option's value) wins over all. Parsing cannot fail: arguments that are
// no option are ignored, and a value is taken as given, an empty one too (the
// mode that reads it then fails the way it fails for any unusable value).
Options parseOptions(const std::vector<std::string>& arguments, const OptionsContext& context);

// The value of the first argument equal to `name`, or nullopt.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& name);

// What --help prints.
std::string usageText();

}  // namespace lumenhall
