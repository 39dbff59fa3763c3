#pragma once
// Makes recognisers: one for a locale identifier, or one for the user's
// default language; null when the system has none for it.
#include <memory>
#include <string>

#include "programs/lumenhall-speech/SpeechRecognizer.hpp"

namespace lumenhall {

class SpeechRecognizerProvider {
public:
    virtual ~SpeechRecognizerProvider() = default;
    virtual std::shared_ptr<SpeechRecognizer> recognizer(const std::string& localeIdentifier) = 0;
    virtual std::shared_ptr<SpeechRecognizer> defaultRecognizer() = 0;
};

}  // namespace lumenhall
