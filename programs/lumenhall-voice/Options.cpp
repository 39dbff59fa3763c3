/*
 * Turns the argument list into an Options value without touching the disk. Help is looked for
 * first, then --transcribe, then --say, and the first match returns early, so options belonging to
 * a later mode are ignored. Relative paths are resolved against the folder given in the context.
 */
#include "programs/lumenhall-voice/Options.hpp"

#include <algorithm>
#include <array>

namespace lumenhall {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 5> valueOptions = {"--models", "--transcribe", "--say", "--voice", "--input"};

fs::path resolve(const std::string& value, const OptionsContext& context) {
    // An empty value names the current folder itself (no trailing "/").
    if (value.empty()) return context.currentDirectory;
    fs::path p(value);
    // With no current folder known, a relative path is returned unchanged.
    if (p.is_relative() && !context.currentDirectory.empty()) return context.currentDirectory / p;
    return p;
}

// Marks the argument after the first occurrence of each value option as that option's value, so
// --say --help speaks the text "--help" instead of printing the help.
bool wantsHelp(const std::vector<std::string>& arguments) {
    std::vector<bool> isValue(arguments.size(), false);
    for (const char* name : valueOptions) {
        auto it = std::find(arguments.begin(), arguments.end(), name);
        auto i = static_cast<std::size_t>(it - arguments.begin());
        // For an absent option the index equals the size, so nothing is marked; the same test
        // covers an option that comes last.
        if (i + 1 < arguments.size()) isValue[i + 1] = true;
    }
    // Starts at 1 because the first argument is the program's own name.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (!isValue[i] && (arguments[i] == "--help" || arguments[i] == "-h")) return true;
    return false;
}

}  // namespace

// The first occurrence counts, and whatever follows it is the value, even another option: --say
// --voice x gives the text "--voice" and also the voice x.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}

Options parseOptions(const std::vector<std::string>& arguments, const OptionsContext& context) {
    Options o;
    if (wantsHelp(arguments)) {
        o.mode = Options::Mode::help;
        o.models = ModelPaths::defaultFor(context.homeDirectory);
        return o;
    }

    const auto modelsValue = optionValue(arguments, "--models");
    // Set before the mode is chosen, so every mode gets a models folder.
    o.models = modelsValue ? ModelPaths{resolve(*modelsValue, context)} : ModelPaths::defaultFor(context.homeDirectory);

    if (auto file = optionValue(arguments, "--transcribe")) {
        o.mode = Options::Mode::transcribe;
        o.transcribeFile = resolve(*file, context);
        return o;
    }
    if (auto text = optionValue(arguments, "--say")) {
        o.mode = Options::Mode::say;
        o.sayText = *text;
        if (auto voice = optionValue(arguments, "--voice")) o.voice = *voice;
        return o;
    }

    o.mode = Options::Mode::interactive;
    // Filled only when --models was given, which lets the caller tell an explicit folder from the
    // default one.
    if (modelsValue) o.modelsOption = o.models.root;
    if (auto file = optionValue(arguments, "--input")) o.inputFile = resolve(*file, context);
    o.mute = std::find(arguments.begin(), arguments.end(), "--mute") != arguments.end();
    return o;
}

std::string usageText() {
    return "Usage: lumenhall-voice [options]\n"
           "\n"
           "Without --transcribe or --say it runs interactively: JSON commands on\n"
           "standard input, one JSON event per line on standard output.\n"
           "\n"
           "Options:\n"
           "  --models DIR       models folder (default ~/.lumen-hall/models/voice)\n"
           "  --transcribe FILE  transcribe one audio file, print a \"transcript\" event, exit\n"
           "  --say TEXT         speak TEXT, print a \"said\" event, exit\n"
           "  --voice NAME       the voice for --say (default af_heart)\n"
           "  --input FILE       interactive mode: hear FILE instead of the microphone\n"
           "  --mute             interactive mode: play speech at volume 0\n"
           "  -h, --help         print this help and exit\n"
           "\n"
           "--transcribe wins over --say; an option given as the last argument,\n"
           "without a value, counts as absent.\n";
}

}  // namespace lumenhall
