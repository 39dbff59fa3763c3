#pragma once
// The program around the listener: authorisation, choosing the recogniser,
// creating and starting the listener, and the lines from standard input.
#include <functional>
#include <memory>
#include <string>

#include "programs/lumenhall-speech/Listener.hpp"
#include "programs/lumenhall-speech/MicrophoneSource.hpp"
#include "programs/lumenhall-speech/RunLoop.hpp"
#include "programs/lumenhall-speech/SpeechAuthorizer.hpp"
#include "programs/lumenhall-speech/SpeechOutput.hpp"
#include "programs/lumenhall-speech/SpeechRecognizerProvider.hpp"

namespace lumenhall {

class SpeechProgram {
public:
    static constexpr double defaultPause = 1.3;
    static constexpr double defaultQuietLimit = 20;

    struct Dependencies {
        RunLoop& mainQueue;
        SpeechOutput& output;
        SpeechAuthorizer& authorizer;
        SpeechRecognizerProvider& recognizers;
        // Called once, when listening begins.
        std::function<std::unique_ptr<MicrophoneSource>()> makeMicrophone;
    };

    SpeechProgram(Dependencies dependencies, std::string language, double pause = defaultPause,
                  double quietLimit = defaultQuietLimit);
    SpeechProgram(const SpeechProgram&) = delete;
    SpeechProgram& operator=(const SpeechProgram&) = delete;

    // Asks for authorisation; the rest follows on the main queue.
    void begin();
    // From the input reader's thread.
    void handleInputLine(const std::string& line);
    void handleEndOfInput();

    const std::string& language() const { return language_; }
    // Read on the main queue.
    const std::shared_ptr<Listener>& listener() const { return listener_; }

    // "Speech recognition isn't available for <language> right now."
    static std::string unavailableMessage(const std::string& language);
    static const char* const notAuthorizedMessage;

private:
    void authorizationAnswered(SpeechAuthorizationStatus status);

    Dependencies deps_;
    std::string language_;
    double pause_;
    double quietLimit_;
    std::shared_ptr<Listener> listener_;
};

// True when the line, with blanks and tabs trimmed from both ends, is "stop".
bool isStopLine(const std::string& line);

}  // namespace lumenhall
