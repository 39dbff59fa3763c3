/*
 * Takes a session from the permission request to a running listener, and turns a stop line or the
 * end of standard input into a stop. Both callbacks post to the main queue before touching
 * listener_, so it is created and used there without a lock. Failures leave through output.fail,
 * with 2 for missing permission and 3 for a missing or unavailable recogniser.
 */
#include "programs/lumenhall-speech/SpeechProgram.hpp"

#include <utility>

#include "platform/system/Unicode.hpp"

namespace lumenhall {

const char* const SpeechProgram::notAuthorizedMessage =
    "Speech recognition is off for Orvandine \u2014 turn it on in System Settings \u2192 Privacy & Security \u2192 "
    "Speech Recognition.";

std::string SpeechProgram::unavailableMessage(const std::string& language) {
    return "Speech recognition isn't available for " + language + " right now.";
}

bool isStopLine(const std::string& line) { return platform::system::unicode::trimWhitespace(line) == "stop"; }

SpeechProgram::SpeechProgram(Dependencies dependencies, std::string language, double pause, double quietLimit)
    : deps_(std::move(dependencies)), language_(std::move(language)), pause_(pause), quietLimit_(quietLimit) {}

void SpeechProgram::begin() {
    deps_.authorizer.requestAuthorization([this](SpeechAuthorizationStatus status) {
        deps_.mainQueue.post([this, status] { authorizationAnswered(status); });
    });
}

void SpeechProgram::authorizationAnswered(SpeechAuthorizationStatus status) {
    // Input may have ended while the answer was pending; handleEndOfInput then calls
    // output.end(0), and no listener may start after that.
    if (deps_.output.ending()) return;
    if (status != SpeechAuthorizationStatus::authorized) {
        deps_.output.fail(notAuthorizedMessage, 2);
        return;
    }
    auto recognizer = deps_.recognizers.recognizer(language_);
    // The default replaces only a null recogniser; one that exists but is unavailable fails with
    // 3.
    if (!recognizer) recognizer = deps_.recognizers.defaultRecognizer();
    if (!recognizer || !recognizer->isAvailable()) {
        deps_.output.fail(unavailableMessage(language_), 3);
        return;
    }
    listener_ = Listener::create(std::move(recognizer), deps_.makeMicrophone(),
                                 Listener::Context{deps_.mainQueue, deps_.output, pause_, quietLimit_});
    listener_->start();
}

void SpeechProgram::handleInputLine(const std::string& line) {
    if (!isStopLine(line)) return;
    deps_.mainQueue.post([this] {
        if (listener_) listener_->stop();
    });
}

void SpeechProgram::handleEndOfInput() {
    deps_.mainQueue.post([this] {
        if (listener_) listener_->stop();
        else deps_.output.end(0);
    });
}

}  // namespace lumenhall
