/*
 * Drives one pass from microphone to final line. start() installs a tap that appends audio to the
 * request, starts the engine and then the recognition task, whose results return through
 * handleResult(). Results update heard_, and non-final ones push back the timer that calls stop().
 * stop() ends the audio and leaves the recogniser a grace period, after which finish() writes
 * whatever was heard last.
 */
#include "programs/lumenhall-speech/Listener.hpp"

#include <utility>

namespace lumenhall {

std::shared_ptr<Listener> Listener::create(std::shared_ptr<SpeechRecognizer> recognizer,
                                           std::unique_ptr<MicrophoneSource> engine, Context context) {
    // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
    // before start(), which relies on weak_from_this().
    return std::shared_ptr<Listener>(new Listener(std::move(recognizer), std::move(engine), context));
}

Listener::Listener(std::shared_ptr<SpeechRecognizer> recognizer, std::unique_ptr<MicrophoneSource> engine,
                   Context context)
    : recognizer_(std::move(recognizer)),
      request_(std::make_shared<RecognitionRequest>()),
      engine_(std::move(engine)),
      context_(context) {}

Listener::~Listener() {
    // Capture ends before the task is cancelled, so no further audio arrives for it.
    if (engine_) engine_->stop();
    if (task_) task_->cancel();
}

void Listener::start() {
    request_->setShouldReportPartialResults(true);
    if (recognizer_->supportsOnDeviceRecognition()) request_->setRequiresOnDeviceRecognition(true);
    request_->setAddsPunctuation(true);

    InputFormat format = engine_->inputFormat();
    if (format.channels == 0) {
        context_.output.fail("No microphone found.", 1);
        return;
    }
    // The tap and the result handler hold the listener weakly: neither keeps it alive.
    std::weak_ptr<Listener> weak = weak_from_this();
    engine_->installTap(tapBufferSize, format, [weak](const AudioBuffer& buffer) {
        if (auto self = weak.lock()) self->request_->append(buffer);
    });
    try {
        engine_->start();
    } catch (const MicrophoneStartError& e) {
        context_.output.fail(std::string("The microphone could not start: ") + e.what(), 1);
        return;
    }
    task_ = recognizer_->recognitionTask(
        request_, [weak](const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
            if (auto self = weak.lock()) self->handleResult(result, error);
        });
    context_.output.emit({{"type", "ready"}});
    waitForPause(context_.quietLimit);
}

void Listener::handleResult(const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
    if (result) {
        {
            // The text is stored before finish() below reads it back through heard().
            std::lock_guard lock(heardMutex_);
            heard_ = result->formattedString;
        }
        if (result->isFinal) {
            finish();
        } else {
            if (!finished()) context_.output.emit({{"type", "partial"}, {"text", result->formattedString}});
            waitForPause(context_.pause);
        }
    } else if (error) {
        finish();
    }
}

void Listener::waitForPause(double seconds) {
    std::weak_ptr<Listener> weak = weak_from_this();
    // Results may arrive on another thread, while silence_ belongs to the main queue, so the timer
    // is swapped there. With a pause of 2 s, partials at 0 s and 1.5 s lead to stop() at about 3.5
    // s.
    context_.mainQueue.post([weak, seconds] {
        auto self = weak.lock();
        if (!self) return;
        if (self->silence_) self->context_.mainQueue.cancel(*self->silence_);
        self->silence_ = self->context_.mainQueue.scheduleAfter(seconds, [weak] {
            if (auto listener = weak.lock()) listener->stop();
        });
    });
}

void Listener::stop() {
    engine_->stop();
    engine_->removeTap();
    request_->endAudio();
    std::weak_ptr<Listener> weak = weak_from_this();
    context_.mainQueue.scheduleAfter(finishGrace, [weak] {
        if (auto self = weak.lock()) self->finish();
    });
}

void Listener::finish() {
    // A final result, an error and the grace timer can all get here; the atomic exchange lets one
    // of them through.
    if (finished_.exchange(true)) return;
    context_.output.finish(heard());
}

std::string Listener::heard() const {
    std::lock_guard lock(heardMutex_);
    return heard_;
}

}  // namespace lumenhall
