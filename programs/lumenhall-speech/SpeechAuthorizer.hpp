#pragma once
// Permission to run speech recognition. Linux has no such permission, so the
// system authoriser always answers "authorized"; the other answers exist for
// callers that gate it.
#include <functional>

namespace lumenhall {

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

class SpeechAuthorizer {
public:
    virtual ~SpeechAuthorizer() = default;
    // Calls `answer` once, possibly on another thread.
    virtual void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> answer) = 0;
};

class SystemSpeechAuthorizer final : public SpeechAuthorizer {
public:
    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> answer) override {
        answer(SpeechAuthorizationStatus::authorized);
    }
};

}  // namespace lumenhall
