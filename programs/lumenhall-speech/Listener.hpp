#pragma once
// One listening pass: microphone buffers go to a recognition request, results
// come back as "partial" lines, and the pass ends with one "final" line after
// a pause in the results, a quiet start, "stop" or the end of input.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "programs/lumenhall-speech/MicrophoneSource.hpp"
#include "programs/lumenhall-speech/RecognitionRequest.hpp"
#include "programs/lumenhall-speech/RunLoop.hpp"
#include "programs/lumenhall-speech/SpeechOutput.hpp"
#include "programs/lumenhall-speech/SpeechRecognizer.hpp"

namespace lumenhall {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Time from stop() to the final line, for the recogniser's last result.
    static constexpr double finishGrace = 1.5;
    // Frames per tap buffer.
    static constexpr std::size_t tapBufferSize = 1024;

    struct Context {
        RunLoop& mainQueue;
        SpeechOutput& output;
        double pause;       // silence after a partial result that ends listening
        double quietLimit;  // time without any result, from the start, that ends listening
    };

    static std::shared_ptr<Listener> create(std::shared_ptr<SpeechRecognizer> recognizer,
                                            std::unique_ptr<MicrophoneSource> engine, Context context);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // On the main queue.
    void start();
    void stop();
    // From any thread; only the first call writes the final line.
    void finish();
    // From any thread: (re)starts the countdown after which stop() runs.
    void waitForPause(double seconds);

    std::string heard() const;
    bool finished() const { return finished_.load(); }
    const std::shared_ptr<RecognitionRequest>& request() const { return request_; }

private:
    Listener(std::shared_ptr<SpeechRecognizer> recognizer, std::unique_ptr<MicrophoneSource> engine, Context context);
    void handleResult(const std::optional<RecognitionResult>& result, const std::optional<std::string>& error);

    std::shared_ptr<SpeechRecognizer> recognizer_;
    std::shared_ptr<RecognitionRequest> request_;
    std::unique_ptr<MicrophoneSource> engine_;
    std::shared_ptr<RecognitionTask> task_;
    mutable std::mutex heardMutex_;
    std::string heard_;
    std::optional<RunLoop::TimerId> silence_;  // touched on the main queue only
    std::atomic<bool> finished_{false};
    Context context_;
};

}  // namespace lumenhall
