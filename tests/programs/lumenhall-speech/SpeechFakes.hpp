/*
 * Lets tests run the speech program step by step with no real time, audio device or recognition
 * engine. The harness wires a SpeechProgram to a run loop on a manual clock and records each
 * output line with its time, and each exit code. A test starts the program, answers the
 * authorization request, then pushes audio or recognition results through the fakes and advances
 * the clock. The fakes count or keep the calls made to them, so a test can check those as well.
 */
#pragma once
// Stand-ins for the clock, the recogniser, the microphone and authorisation,
// and a harness that runs the program's logic on a manual clock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/lumenhall-speech/Clock.hpp"
#include "programs/lumenhall-speech/MicrophoneSource.hpp"
#include "programs/lumenhall-speech/RunLoop.hpp"
#include "programs/lumenhall-speech/SpeechAuthorizer.hpp"
#include "programs/lumenhall-speech/SpeechOutput.hpp"
#include "programs/lumenhall-speech/SpeechProgram.hpp"
#include "programs/lumenhall-speech/SpeechRecognizerProvider.hpp"

namespace speechtest {

using namespace lumenhall;

class FakeClock final : public Clock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Moves straight to the deadline.
    void sleepUntil(TimePoint deadline) override {
        std::lock_guard lock(mutex_);
        // A deadline already past leaves the time alone, so sleeping never moves the clock back;
        // set() can move it either way.
        if (deadline > now_) now_ = deadline;
        ++sleeps_;
    }
    void set(TimePoint t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // The clock starts at a default TimePoint, so the distance from that point is the fake time
    // elapsed.
    double secondsSinceStart() const { return std::chrono::duration<double>(now() - TimePoint{}).count(); }

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    int sleeps_ = 0;
};

class FakeTask final : public RecognitionTask {
public:
    FakeTask(std::shared_ptr<RecognitionRequest> request, RecognitionResultHandler handler)
        : request(std::move(request)), handler(std::move(handler)) {}
    // Only raises the flag; FakeRecognizer::deliver reads it and drops results for a cancelled
    // task.
    void cancel() override { cancelled = true; }
    std::shared_ptr<RecognitionRequest> request;
    RecognitionResultHandler handler;
    std::atomic<bool> cancelled{false};
};

class FakeRecognizer final : public SpeechRecognizer {
public:
    explicit FakeRecognizer(std::string name, bool available = true, bool onDevice = true)
        : name(std::move(name)), available(available), onDevice(onDevice) {}
    bool isAvailable() override { return available; }
    bool supportsOnDeviceRecognition() const override { return onDevice; }
    std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                     RecognitionResultHandler handler) override {
        auto t = std::make_shared<FakeTask>(std::move(request), std::move(handler));
        // Each new task replaces the one before, so results go to the latest. Only a weak pointer
        // is kept: once the caller lets go of its task, deliveries do nothing.
        task = t;
        return t;
    }

    void partial(const std::string& text) { deliver(RecognitionResult{text, false}, std::nullopt); }
    void finalResult(const std::string& text) { deliver(RecognitionResult{text, true}, std::nullopt); }
    void error(const std::string& description) { deliver(std::nullopt, description); }
    void deliver(const std::optional<RecognitionResult>& r, const std::optional<std::string>& e) {
        auto t = task.lock();
        // The handler runs at once on the calling thread, so its direct effects are visible when
        // partial(), finalResult() or error() returns.
        if (t && !t->cancelled) t->handler(r, e);
    }

    std::string name;
    bool available;
    bool onDevice;
    std::weak_ptr<FakeTask> task;
};

class FakeProvider final : public SpeechRecognizerProvider {
public:
    std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        // Recorded before the lookup, so locales with no recognizer show up in the list too. Those
        // give null.
        asked.push_back(locale);
        auto it = byLocale.find(locale);
        return it == byLocale.end() ? nullptr : it->second;
    }
    std::shared_ptr<SpeechRecognizer> defaultRecognizer() override {
        askedDefault = true;
        return byDefault;
    }
    std::map<std::string, std::shared_ptr<FakeRecognizer>> byLocale;
    std::shared_ptr<FakeRecognizer> byDefault;
    std::vector<std::string> asked;
    bool askedDefault = false;
};

class FakeMicrophone final : public MicrophoneSource {
public:
    InputFormat inputFormat() override { return format; }
    void installTap(std::size_t size, const InputFormat& f, TapBlock block) override {
        std::lock_guard lock(mutex);
        bufferSize = size;
        tapFormat = f;
        tap = std::move(block);
        ++tapsInstalled;
    }
    void removeTap() override {
        std::lock_guard lock(mutex);
        tap = nullptr;
        ++tapsRemoved;
    }
    void start() override {
        // Counted before the possible throw, so failed starts are included. A failed start does
        // not set running.
        ++starts;
        if (startError) throw MicrophoneStartError(*startError);
        running = true;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    // One buffer through the tap, as the capture thread would.
    void push(const AudioBuffer& buffer) {
        std::lock_guard lock(mutex);
        // Buffers are dropped unless the microphone is running with a tap installed. The mutex is
        // held during the call, so a tap must not install or remove a tap itself, or it would
        // deadlock.
        if (running && tap) tap(buffer);
    }

    InputFormat format{48000, 1};
    std::optional<std::string> startError;
    std::mutex mutex;
    TapBlock tap;
    std::size_t bufferSize = 0;
    InputFormat tapFormat;
    int tapsInstalled = 0, tapsRemoved = 0, starts = 0, stops = 0;
    bool running = false;
};

class FakeAuthorizer final : public SpeechAuthorizer {
public:
    // Nothing is answered here. The test calls the stored function when it wants to, which must be
    // after the program has asked, since calling an empty std::function throws.
    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> a) override { answer = std::move(a); }
    std::function<void(SpeechAuthorizationStatus)> answer;
};

struct WrittenLine {
    std::string text;
    double at;  // seconds on the fake clock
};

// The program with fakes on a manual clock; nothing ends the test process.
class Harness {
public:
    explicit Harness(std::string language = "en_US")
        : output_(
              [this](const std::string& line) {
                  std::lock_guard lock(mutex_);
                  lines_.push_back({line, clock.secondsSinceStart()});
              },
              [this](int code) {
                  std::lock_guard lock(mutex_);
                  exits_.push_back(code);
              }),
          program(SpeechProgram::Dependencies{loop, output_, authorizer, provider,
                                              [this] {
                                                  ++microphonesMade;
                                                  auto m = std::make_unique<FakeMicrophone>();
                                                  // The format and start error are copied when the
                                                  // program asks for a microphone, so a test must set
                                                  // them on the harness before that.
                                                  m->format = microphoneFormat;
                                                  m->startError = microphoneStartError;
                                                  // The program's side receives ownership, so this
                                                  // pointer is good only while that microphone exists,
                                                  // and it follows the most recent one made.
                                                  microphone = m.get();
                                                  return m;
                                              }},
                  std::move(language)) {}

    // Authorised, with an English recogniser for en_US, and listening.
    std::shared_ptr<FakeRecognizer> startListening() {
        auto r = std::make_shared<FakeRecognizer>("en");
        provider.byLocale["en_US"] = r;
        program.begin();
        // Works only after begin() has requested authorization and so filled in answer. The loop
        // pass that follows runs whatever the answer has posted.
        authorizer.answer(SpeechAuthorizationStatus::authorized);
        loop.runDue();
        return r;
    }

    // Moves the clock forward, running timers at their own times.
    void advance(double seconds) {
        // Stops at each deadline on the way instead of jumping to the end. With timers at 1 and 3
        // seconds, advance(5) sets the clock to 1, then 3, then 5, so lines written by a timer
        // carry its own time. Timers added on the way also run if they fall within the target, and
        // one exactly on the target still runs.
        auto target = clock.now() + secondsToDuration(seconds);
        for (;;) {
            loop.runDue();
            auto next = loop.nextDeadline();
            if (!next || *next > target) break;
            // A deadline that isn't ahead of the clock is left for the next pass, without turning
            // the time back.
            if (*next > clock.now()) clock.set(*next);
        }
        clock.set(target);
        loop.runDue();
    }

    std::vector<WrittenLine> lines() const {
        // Returns a copy made under the lock, so the caller can go through it while more lines are
        // written.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // lines() takes the mutex itself; holding it here as well would deadlock.
        for (const auto& l : lines()) out.push_back(l.text);
        return out;
    }
    std::vector<int> exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }

    FakeClock clock;
    RunLoop loop{clock};
    FakeAuthorizer authorizer;
    FakeProvider provider;
    InputFormat microphoneFormat{48000, 1};
    std::optional<std::string> microphoneStartError;
    int microphonesMade = 0;
    FakeMicrophone* microphone = nullptr;

private:
    mutable std::mutex mutex_;
    std::vector<WrittenLine> lines_;
    std::vector<int> exits_;
    SpeechOutput output_;

public:
    // Declared last because it is built from references to the loop, output, authorizer and
    // provider above. Members are destroyed in reverse order, so it also goes before them.
    SpeechProgram program;
};

}  // namespace speechtest
