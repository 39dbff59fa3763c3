#include "programs/lumenhall-voice/Options.hpp"

#include <algorithm>
#include <array>

namespace lumenhall {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 5> valueOptions = {"--models", "--transcribe", "--say", "--voice", "--input"};

fs::path resolve(const std::string& value, const OptionsContext& context) {
    fs::path p(value);
    if (p.is_relative() && !context.currentDirectory.empty()) return context.currentDirectory / p;
    return p;
}

bool wantsHelp(const std::vector<std::string>& arguments) {
    std::vector<bool> isValue(arguments.size(), false);
    for (const char* name : valueOptions) {
        auto it = std::find(arguments.begin(), arguments.end(), name);
        auto i = static_cast<std::size_t>(it - arguments.begin());
        if (i + 1 < arguments.size()) isValue[i + 1] = true;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (!isValue[i] && (arguments[i] == "--help" || arguments[i] == "-h")) return true;
    return false;
}

}  // namespace

std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}

std::variant<Options, OptionsError> parseOptions(const std::vector<std::string>& arguments,
                                                 const OptionsContext& context) {
    Options o;
    // An empty value would quietly become the current folder (or no text at
    // all); say what is wrong instead.
    auto nonEmpty = [&](const char* name, const char* what) -> std::variant<std::optional<std::string>, OptionsError> {
        auto v = optionValue(arguments, name);
        if (v && v->empty()) return OptionsError{std::string(name) + " needs " + what};
        return v;
    };

    if (wantsHelp(arguments)) {
        o.mode = Options::Mode::help;
        o.models = ModelPaths::defaultFor(context.homeDirectory);
        return o;
    }

    auto models = nonEmpty("--models", "the path of a folder");
    if (auto* e = std::get_if<OptionsError>(&models)) return *e;
    const auto& modelsValue = std::get<std::optional<std::string>>(models);
    o.models = modelsValue ? ModelPaths{resolve(*modelsValue, context)} : ModelPaths::defaultFor(context.homeDirectory);

    auto transcribe = nonEmpty("--transcribe", "the path of an audio file");
    if (auto* e = std::get_if<OptionsError>(&transcribe)) return *e;
    if (const auto& file = std::get<std::optional<std::string>>(transcribe)) {
        o.mode = Options::Mode::transcribe;
        o.transcribeFile = resolve(*file, context);
        return o;
    }

    auto say = nonEmpty("--say", "a text to speak");
    if (auto* e = std::get_if<OptionsError>(&say)) return *e;
    if (const auto& text = std::get<std::optional<std::string>>(say)) {
        o.mode = Options::Mode::say;
        o.sayText = *text;
        auto voice = nonEmpty("--voice", "the name of a voice");
        if (auto* e = std::get_if<OptionsError>(&voice)) return *e;
        if (const auto& v = std::get<std::optional<std::string>>(voice)) o.voice = *v;
        return o;
    }

    o.mode = Options::Mode::interactive;
    if (modelsValue) o.modelsOption = o.models.root;
    auto input = nonEmpty("--input", "the path of an audio file");
    if (auto* e = std::get_if<OptionsError>(&input)) return *e;
    if (const auto& file = std::get<std::optional<std::string>>(input)) o.inputFile = resolve(*file, context);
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
