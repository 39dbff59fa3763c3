#pragma once
// The system's speech recogniser as the listener sees it: one recognition
// task per request, results delivered on the recogniser's own thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "programs/lumenhall-speech/RecognitionRequest.hpp"

namespace lumenhall {

struct RecognitionResult {
    std::string formattedString;  // the best transcription so far
    bool isFinal = false;
};

// Called with a result, or with an error description and no result.
using RecognitionResultHandler =
    std::function<void(const std::optional<RecognitionResult>& result, const std::optional<std::string>& error)>;

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    // Stops delivering results; a cancelled task reports nothing more.
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Whether recognition can run now.
    virtual bool isAvailable() = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    virtual std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                             RecognitionResultHandler handler) = 0;
};

}  // namespace lumenhall
