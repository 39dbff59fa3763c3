/*
 * Entry point of the voice program: it prepares the process, turns the command line into options
 * and hands control to a single mode. Help is written to standard output and returns from main
 * directly. The transcribe and say modes yield an exit code that goes to Output::exitProcess,
 * while the interactive mode receives the input file, mute and models options.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system/Paths.hpp"
#include "programs/lumenhall-voice/Options.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "programs/lumenhall-voice/Preview.hpp"
#include "programs/lumenhall-voice/Transcribe.hpp"
#include "programs/lumenhall-voice/VoiceApp.hpp"

namespace {

using lumenhall::Options;
namespace Output = lumenhall::Output;

}  // namespace

int main(int argc, char** argv) {
    Output::prepareProcess();
    std::vector<std::string> args(argv, argv + argc);

    // The error_code form does not throw: if the working directory cannot be determined, the
    // context carries an empty path.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    lumenhall::OptionsContext context{platform::system::homeDirectory(), ec ? std::filesystem::path() : cwd};

    const Options options = lumenhall::parseOptions(args, context);

    switch (options.mode) {
        case Options::Mode::help: {
            auto text = lumenhall::usageText();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        case Options::Mode::transcribe:
            Output::exitProcess(lumenhall::Transcribe::run(options.transcribeFile, options.models));
        case Options::Mode::say:
            Output::exitProcess(lumenhall::Preview::run(options.sayText, options.voice, options.models));
        case Options::Mode::interactive:
            lumenhall::runInteractive(options.inputFile, options.mute, options.modelsOption);
    }
    return 1;
}
