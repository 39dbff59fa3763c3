/*
 * Puts a test in control of what surrounds the voice code: it feeds sound in, decides what the
 * engines answer and reads back what was sent. Blocks enter through FakeAudio::push and go to the
 * callback set there; speech comes out as buffers in FakePlayer, which stay until the test
 * finishes, loses or stops them. Recorder is where a test waits for work on other threads, while
 * ManualScheduler runs jobs on the thread that calls it. The engine fakes keep mostly unguarded
 * members, so script them before the code under test runs. Their `during` hooks run inside a call
 * and can hold it there.
 */
#pragma once
// Scripted stand-ins for the interactive mode's engines, audio, clock and
// output, shared by the listener, speaking-queue and application tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/PlatformVersion.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/VoiceEngines.hpp"
#include "programs/lumenhall-voice/VoiceScheduler.hpp"

namespace voicefakes {

using lumenhall::Event;
using lumenhall::EventValue;
using TimePoint = lumenhall::VoiceClock::TimePoint;

// Reports the given system version until the end of a test.
struct SystemVersion {
    SystemVersion(int major, int minor, std::string name = "macOS") {
        // The lambda copies the values, so the provider does not depend on this object's lifetime.
        platform::system::PlatformVersion::setProvider([major, minor, name] {
            return platform::system::OperatingSystemVersion{name, major, minor, 0};
        });
    }
    // Clears the provider instead of restoring an earlier one, so these objects don't nest: the
    // end of an inner one also removes the outer one's version.
    ~SystemVersion() { platform::system::PlatformVersion::setProvider(nullptr); }
    // A copy's destructor would clear the provider while the original is still in use.
    SystemVersion(const SystemVersion&) = delete;
    SystemVersion& operator=(const SystemVersion&) = delete;
};

// Events and diagnostic lines as they were sent.
class Recorder {
public:
    // Both callbacks hold `this`, so the recorder must outlive whatever it is given to.
    lumenhall::VoiceOutput output() {
        return {[this](const Event& e) {
                    // Called without the lock, so the hook may use the recorder itself; the event
                    // is not among the stored ones yet.
                    if (onEvent) onEvent(e);
                    {
                        std::lock_guard lock(mutex_);
                        events_.push_back(e);
                    }
                    changed_.notify_all();
                },
                [this](const std::string& line) {
                    // Log lines wake nobody. waitFor sees only events, so a test that needs a log
                    // line has to poll.
                    std::lock_guard lock(mutex_);
                    logs_.push_back(line);
                }};
    }
    // Returns a copy, which stays valid while other threads go on adding.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    // "type" or "type:value of the first field" per event, e.g. "say:A start".
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(describe(e));
        return out;
    }
    std::vector<std::string> logsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : logs())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // Waits (at most a generous while) until `count` events of `type` have come.
    bool waitFor(const std::string& type, std::size_t count = 1) {
        // Counts from the last clear(), not from this call: with one "ready" stored, a count of 2
        // waits for one more. Returns false after 30 seconds.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.type == type;
            return n >= count;
        });
    }
    bool waitForNow(const std::string& type) {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_)
            if (e.type == type) return true;
        return false;
    }
    // Runs before the event is stored, on the emitting thread.
    std::function<void(const Event&)> onEvent;

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        logs_.clear();
    }

    // The last line takes what is left to be a double, and std::get throws otherwise. to_string
    // gives six decimals, so 1.5 becomes "1.500000".
    static std::string text(const EventValue& v) {
        const auto& s = v.storage();
        if (auto p = std::get_if<std::string>(&s)) return *p;
        if (auto p = std::get_if<std::int64_t>(&s)) return std::to_string(*p);
        if (auto p = std::get_if<bool>(&s)) return *p ? "true" : "false";
        return std::to_string(std::get<double>(s));
    }
    // The first field with the key wins; nullopt when there is none.
    static std::optional<EventValue> field(const Event& e, const std::string& key) {
        for (const auto& f : e.fields)
            if (f.key == key) return f.value;
        return std::nullopt;
    }
    // Dereferences the fields it names for each type, so a "say" event without an id or a state
    // must not get here.
    static std::string describe(const Event& e) {
        if (e.type == "say") {
            std::string s = "say:" + text(*field(e, "id")) + " " + text(*field(e, "state"));
            // Only the presence of the field counts, not its value.
            if (field(e, "skipped")) s += " skipped";
            return s;
        }
        if (e.type == "speech") return "speech:" + text(*field(e, "state"));
        if (e.type == "partial" || e.type == "final") return e.type + ":" + text(*field(e, "text"));
        if (e.type == "error") return "error:" + text(*field(e, "message"));
        return e.type;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> logs_;
};

// A clock that moves only when told, and a queue of jobs that run only
// when the test says so.
class ManualScheduler final : public lumenhall::VoiceScheduler {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // now() has released the mutex before postAt takes it; the mutex is not recursive, so one must
    // not be called with the other's lock held.
    void post(Job job) override { postAt(now(), std::move(job)); }
    void postAt(TimePoint when, Job job) override {
        std::lock_guard lock(mutex_);
        // The sequence number keeps jobs for the same moment apart and in posting order: two
        // posted at t get the keys (t, 0) and (t, 1). With the time alone as key, the map would
        // drop the second.
        jobs_.emplace(std::make_pair(when, sequence_++), std::move(job));
    }
    // Runs every job that is due, those they post included; returns how many.
    int runDue() {
        int ran = 0;
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                auto first = jobs_.begin();
                // The map is ordered by time, so if the first job is not due, none is.
                if (first == jobs_.end() || first->first.first > now_) return ran;
                job = std::move(first->second);
                jobs_.erase(first);
            }
            // Runs without the lock, because a job may post others or ask for the time. A job
            // posted for now is picked up by the next round; one that keeps posting itself for now
            // would never let this return.
            job();
            ++ran;
        }
    }
    // Moves time without running anything; what has become due waits for runDue. Fractions finer
    // than the clock's own unit are cut off.
    void advance(std::chrono::nanoseconds by) {
        {
            std::lock_guard lock(mutex_);
            now_ += std::chrono::duration_cast<TimePoint::duration>(by);
        }
    }
    // Moves time on and runs what became due.
    int advanceAndRun(std::chrono::nanoseconds by) {
        advance(by);
        return runDue();
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    std::mutex mutex_;
    // Starts well above zero, so moments somewhat earlier than now can still be expressed as
    // positive times.
    TimePoint now_{std::chrono::hours(1000)};
    std::map<std::pair<TimePoint, unsigned long long>, Job> jobs_;
    unsigned long long sequence_ = 0;
};

// Answers each line with `samplesPerLine` samples of 1.0 (or throws for
// texts in `failing`); `during` runs inside the synthesis.
class FakeSynthesiser final : public lumenhall::Synthesiser {
public:
    struct Call {
        std::string text;
        std::string voice;
        float speed;
    };
    void prepare(const std::set<std::string>& voices) override { prepared.push_back(voices); }
    std::vector<float> synthesize(const std::string& text, const std::string& voice, float speed) override {
        // Recorded before the hook and the failure checks, so `calls` includes lines that then
        // fail or give no sound.
        calls.push_back({text, voice, speed});
        if (during) during(text);
        // Failure is checked first: a text in both `failing` and `empty` throws.
        if (failing.count(text)) throw std::runtime_error("the voice broke on " + text);
        if (empty.count(text)) return {};
        auto length = lengths.find(text);
        // A length given for this very text wins over samplesPerLine.
        return std::vector<float>(length == lengths.end() ? samplesPerLine : length->second, 1.0f);
    }
    std::size_t samplesPerLine = 24000;
    std::map<std::string, std::size_t> lengths;  // samples of particular texts
    std::set<std::string> failing;
    std::set<std::string> empty;
    std::function<void(const std::string&)> during;
    std::vector<Call> calls;
    std::vector<std::set<std::string>> prepared;
};

// Keeps scheduled buffers; the test completes them.
class FakePlayer final : public lumenhall::SpeechPlayer {
public:
    struct Buffer {
        std::vector<float> samples;
        Completion completion;
    };
    void scheduleBuffer(std::vector<float> samples, Completion completion) override {
        std::lock_guard lock(mutex);
        // Throws before anything is stored, so the completion of a refused buffer is not called by
        // this player.
        if (refuse) throw std::runtime_error("the player is gone");
        buffers.push_back({std::move(samples), std::move(completion)});
    }
    // Drops the buffers, as the real player does, reporting each as not played.
    void stop() override {
        std::vector<Buffer> dropped;
        {
            std::lock_guard lock(mutex);
            ++stops;
            // Takes the buffers out under the lock and reports them after it is released. A
            // completion that scheduled a new buffer or called back into the player would
            // otherwise lock the mutex twice; what it schedules goes into the now empty list and
            // is not dropped by this stop.
            dropped.swap(buffers);
        }
        for (auto& b : dropped)
            if (b.completion) b.completion(false);
    }
    void play() override {
        std::lock_guard lock(mutex);
        ++plays;
    }
    bool refuse = false;  // scheduleBuffer throws
    // Reports the oldest buffer as played back.
    void finishOldest() {
        Buffer b;
        {
            std::lock_guard lock(mutex);
            if (buffers.empty()) throw std::logic_error("nothing is playing");
            // Removed before it is reported, so scheduled() no longer counts the buffer when its
            // completion runs, and the completion may schedule the next one.
            b = std::move(buffers.front());
            buffers.erase(buffers.begin());
        }
        b.completion(true);
    }
    // Forgets the oldest buffer without ever reporting it (a lost device).
    void loseOldest() {
        std::lock_guard lock(mutex);
        // Needs at least one scheduled buffer; unlike finishOldest, this does not check.
        buffers.erase(buffers.begin());
    }
    std::size_t scheduled() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }

    std::mutex mutex;
    // Oldest first: new buffers go to the back and finishOldest takes the front.
    std::vector<Buffer> buffers;
    std::vector<std::vector<float>> history;
    int stops = 0;
    int plays = 0;
};

// Detector events at chosen chunks (counted from 0), times in seconds.
class ScriptedVad final : public lumenhall::VoiceActivity {
public:
    zuruduve::VadStreamState makeStreamState() override { return zuruduve::VadStreamState::initial(); }
    zuruduve::VadStreamResult processStreamingChunk(const std::vector<float>& chunk,
                                                    const zuruduve::VadStreamState& state,
                                                    const zuruduve::VadSegmentationConfig&, bool returnSeconds,
                                                    int timeResolution) override {
        sizes.push_back(chunk.size());
        seconds = returnSeconds;
        resolution = timeResolution;
        // Counted before the hook and the failure, so a test can see calls reach 1 while the first
        // chunk is still held in `during`, and a failing chunk uses up its index as well.
        const std::int64_t index = calls++;
        if (during) during();
        if (failing.count(index)) throw std::runtime_error("the detector failed");
        zuruduve::VadStreamResult r;
        r.state = state;
        // The caller's state is const, so progress exists only in the returned copy; the caller
        // has to pass that in with the next chunk for the sample count to grow.
        r.state.processedSamples += static_cast<std::int64_t>(chunk.size());
        if (auto it = script.find(index); it != script.end()) r.event = it->second;
        return r;
    }
    // Speech starts (or ends) at sample `d`, reported in chunk `index`.
    void start(std::int64_t index, double time) {
        // emplace keeps what is already there: a chunk reports at most one event, and a second one
        // scripted for the same index is ignored.
        script.emplace(index, zuruduve::VadStreamEvent(zuruduve::VadStreamEvent::Kind::speechStart, 0, time));
    }
    void end(std::int64_t index, double time) {
        script.emplace(index, zuruduve::VadStreamEvent(zuruduve::VadStreamEvent::Kind::speechEnd, 0, time));
    }

    std::map<std::int64_t, zuruduve::VadStreamEvent> script;
    std::set<std::int64_t> failing;
    std::function<void()> during;
    // Atomic because tests poll it while the listener's thread is counting.
    std::atomic<std::int64_t> calls{0};
    std::vector<std::size_t> sizes;
    bool seconds = false;
    int resolution = 0;
};

// Answers `text` (with blanks around it) or what `answer` says; records the
// length of each request.
class ScriptedRecogniser final : public lumenhall::Recogniser {
public:
    std::string transcribe(const std::vector<float>& samples) override {
        lengths.push_back(static_cast<std::int64_t>(samples.size()));
        if (during) during();
        // Makes recognition appear to take `cost`. Only the time moves; jobs that fall due
        // meanwhile run at the next runDue.
        if (clock) clock->advance(cost);
        if (fail) throw std::runtime_error("the recogniser failed");
        if (answer) return answer(samples);
        // The blanks make a caller that forgets to trim show up in the text it reports. What
        // `answer` returns is passed on as it is.
        return " " + text + "\n";
    }
    std::string text = "hello there";
    std::function<std::string(const std::vector<float>&)> answer;
    std::function<void()> during;
    bool fail = false;
    std::shared_ptr<ManualScheduler> clock;
    // Has no effect unless `clock` is set.
    std::chrono::milliseconds cost{0};
    std::vector<std::int64_t> lengths;
};

// Gives the same probability `p` whatever the audio, and records how many samples it was asked
// about. The default 0.1 is low; a test raises it to make a turn look finished.
class FixedTurn final : public lumenhall::TurnDetector {
public:
    float probability(std::span<const float> audio) override {
        lengths.push_back(static_cast<std::int64_t>(audio.size()));
        if (during) during();
        return p;
    }
    float p = 0.1f;
    std::function<void()> during;
    std::vector<std::int64_t> lengths;
};

// A speaking queue that talks when told to.
class FakeSpeech final : public lumenhall::SpeechOutput {
public:
    bool isTalking() override { return talking; }
    void hush() override {
        ++hushes;
        // Ends the talking as a real hush would, so a caller that asks isTalking() again does not
        // hush twice.
        talking = false;
    }
    // Matches the whole text exactly, case and punctuation included; a test lists the very string
    // the caller will pass.
    bool isEcho(const std::string& text) override { return echoes.count(text) > 0; }
    bool talking = false;
    int hushes = 0;
    std::set<std::string> echoes;
};

// Audio the test pushes blocks into; start() fails while `failures` lasts.
class FakeAudio final : public lumenhall::VoiceAudio {
public:
    void setOnSamples(Samples s) override {
        std::lock_guard lock(mutex);
        onSamples = std::move(s);
    }
    void start() override {
        std::lock_guard lock(mutex);
        // Failed attempts count too: with `failures` at 2, the third call is the first to succeed
        // and `starts` is then 3.
        ++starts;
        if (failures > 0) {
            --failures;
            throw std::runtime_error("no sound device");
        }
        running = true;
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stops;
        running = false;
    }
    bool usesMicrophone() const override { return microphone; }
    std::shared_ptr<lumenhall::SpeechPlayer> player() override { return fakePlayer; }
    void push(std::vector<float> block) {
        Samples s;
        {
            std::lock_guard lock(mutex);
            // Copies the callback under the lock and calls it without, on the test's own thread,
            // so it may call start() or stop(). A block pushed before a callback is set is dropped
            // silently, and `running` is not consulted.
            s = onSamples;
        }
        if (s) s(std::move(block));
    }

    std::mutex mutex;
    Samples onSamples;
    int failures = 0;
    int starts = 0;
    int stops = 0;
    bool running = false;
    bool microphone = false;
    // One player for the object's whole life, so the test and the code under test see the same
    // buffers.
    std::shared_ptr<FakePlayer> fakePlayer = std::make_shared<FakePlayer>();
};

}  // namespace voicefakes
