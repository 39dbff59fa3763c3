#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"
#include "programs/lumenhall-speech/Clock.hpp"
#include "programs/lumenhall-speech/FileMicrophone.hpp"
#include "programs/lumenhall-speech/InputReader.hpp"
#include "programs/lumenhall-speech/LocaleIdentifier.hpp"
#include "programs/lumenhall-speech/PocketSphinxRecognizer.hpp"
#include "programs/lumenhall-speech/PortAudioMicrophone.hpp"
#include "programs/lumenhall-speech/RunLoop.hpp"
#include "programs/lumenhall-speech/SpeechAuthorizer.hpp"
#include "programs/lumenhall-speech/SpeechOutput.hpp"
#include "programs/lumenhall-speech/SpeechProgram.hpp"

// lumenhall-speech [locale]: listens once and prints "ready", "partial" and
// "final" lines; "stop" on standard input ends listening early.
int main(int argc, char** argv) {
    using namespace lumenhall;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Arguments are decoded as the desktop would pass them: invalid UTF-8
    // becomes U+FFFD rather than a line that cannot be written.
    std::string language = argc > 1 ? platform::system::unicode::fromScalars(platform::system::unicode::scalars(argv[1]))
                                    : currentLocaleIdentifier();

    SystemClock clock;
    RunLoop mainQueue(clock);
    SpeechOutput output(standardOutputWriter(), immediateProcessExit());
    SystemSpeechAuthorizer authorizer;
    PocketSphinxRecognizerProvider recognizers;
    // A damaged model ends the process inside PocketSphinx; report it as the
    // recogniser being unavailable rather than as a silent status 1.
    PocketSphinxRecognizer::setFatalLoadHandler(
        [&output, &language] { output.fail(SpeechProgram::unavailableMessage(language), 3); });
    auto makeMicrophone = [&clock]() -> std::unique_ptr<MicrophoneSource> {
        auto file = platform::system::environmentValue(FileMicrophone::environmentVariable);
        if (file && !file->empty()) return std::make_unique<FileMicrophone>(*file, clock);
        return std::make_unique<PortAudioMicrophone>();
    };
    SpeechProgram program({mainQueue, output, authorizer, recognizers, makeMicrophone}, language);

    std::thread([&program] {
        readInputLines(
            std::cin, [&program](const std::string& line) { program.handleInputLine(line); },
            [&program] { program.handleEndOfInput(); });
    }).detach();

    program.begin();
    mainQueue.run();
    return 0;
}
