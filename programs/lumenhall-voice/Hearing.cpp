/*
 * Turns blocks of samples into speech, partial, bargein and final events. feed() buffers the
 * samples and hands each whole chunk to step(), which runs the detector and updates the open
 * thought; decide() then hushes the program's voice, emits a partial or calls finish(). Positions
 * are sample counts from the start of the stream, and recentStart_ is the position of recent_[0].
 * One mutex guards this state but is released around the engine calls, so setListening() can run
 * in between; code resuming after a transcription or a turn check compares thought_ to learn
 * whether its thought still exists.
 */
#include "programs/lumenhall-voice/Hearing.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"

namespace lumenhall {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

std::int64_t elapsedMs(VoiceClock::TimePoint from, VoiceClock::TimePoint to) {
    return static_cast<std::int64_t>(duration_cast<milliseconds>(to - from).count());
}

}  // namespace

const zuruduve::VadSegmentationConfig& Hearing::segmentation() {
    static const zuruduve::VadSegmentationConfig config(0.15, 0.45, 60.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true);
    return config;
}

// vad_ is declared before vadState_, so it is already set when the initialiser calls
// makeStreamState() on it; it must not be null.
Hearing::Hearing(std::shared_ptr<VoiceActivity> vad, std::shared_ptr<Recogniser> asr,
                 std::shared_ptr<TurnDetector> turn, std::shared_ptr<SpeechOutput> speaking, Setup setup)
    : vad_(std::move(vad)), asr_(std::move(asr)), turn_(std::move(turn)), speaking_(std::move(speaking)),
      setup_(std::move(setup)), vadState_(vad_->makeStreamState()) {}

VoiceClock::TimePoint Hearing::now() {
    return setup_.clock ? setup_.clock->now() : std::chrono::steady_clock::now();
}

// Can take effect while a step waits on an engine. Switching on keeps a thought that opened while
// listening was off, so the next chunk carries on with it.
void Hearing::setListening(bool on) {
    std::lock_guard lock(mutex_);
    listening_ = on;
    if (!on) reset();
}

bool Hearing::isListening() {
    std::lock_guard lock(mutex_);
    return listening_;
}

Hearing::Snapshot Hearing::snapshot() {
    std::lock_guard lock(mutex_);
    return Snapshot{heard_, recentStart_, static_cast<std::int64_t>(recent_.size()), thoughtStart_, talking_};
}

// With blocks of 1600 samples the third block makes 4800, enough for one chunk; the other 704 wait
// for the next call.
void Hearing::feed(const std::vector<float>& block) {
    Lock lock(mutex_);
    recent_.insert(recent_.end(), block.begin(), block.end());
    // What is not yet heard is the tail of `recent_` from `heard_`.
    while (recentStart_ + static_cast<std::int64_t>(recent_.size()) - heard_ >= chunk) {
        // Counted as heard before the step, so a step that throws never sees it again.
        const std::vector<float> piece = slice(heard_, heard_ + chunk);
        const std::int64_t chunkStart = heard_;
        heard_ = chunkStart + chunk;
        step(lock, piece, chunkStart);
    }
    trim();
}

void Hearing::step(Lock& lock, const std::vector<float>& piece, std::int64_t chunkStart) {
    const auto started = now();
    struct SlowLog {
        Hearing& self;
        VoiceClock::TimePoint started;
        ~SlowLog() {
            const auto elapsed = elapsedMs(started, self.now());
            if (elapsed >= slowStepMs) self.setup_.output.log("slow step: " + std::to_string(elapsed) + " ms");
        }
    } slowLog{*this, started};

    // The detector works on a copy, and vadState_ is replaced only on success, so a failed chunk
    // leaves the previous state in place for the next one.
    const zuruduve::VadStreamState state = vadState_;
    zuruduve::VadStreamResult result;
    lock.unlock();
    try {
        result = vad_->processStreamingChunk(piece, state, segmentation(), true, 2);
    } catch (const zuruduve::CancellationError&) {
        lock.lock();
        throw;
    } catch (const std::exception&) {
        // The chunk's detection is lost; its samples stay and may still be transcribed.
        lock.lock();
        return;
    }
    lock.lock();
    vadState_ = std::move(result.state);

    if (result.event) {
        const auto& event = *result.event;
        // Event times are in seconds: 1.5 becomes position 24000.
        const std::int64_t d =
            event.time ? static_cast<std::int64_t>(*event.time * 16000.0) : chunkStart;
        if (event.isEnd()) {
            talking_ = false;
            pausedAt_ = std::min(heard_, d);
            if (listening_) setup_.output.emit(events::speech(events::SpeechState::end));
        } else {
            talking_ = true;
            stretchStart_ = d;
            pausedAt_.reset();
            turnChecked_ = false;
            // Speech resuming after a pause stays in the same thought. Only the stretch start
            // moves, and the cleared turnChecked_ lets the next pause be put to the turn model
            // again.
            if (!thoughtStart_) {
                // Speech at 24000 opens the thought at 19200; the maximum keeps the start inside
                // the samples still held.
                thoughtStart_ = std::max(recentStart_, d - preRoll);
                ++thought_;
                if (listening_) setup_.output.emit(events::speech(events::SpeechState::start));
            }
        }
    }

    if (!listening_ && thoughtStart_ && heard_ - *thoughtStart_ >= longestThought) {
        // Nobody hears a thought while listening is off, so it is not kept
        // for ever: what is still being said starts a new one.
        reset();
        if (talking_) {
            thoughtStart_ = std::max(recentStart_, chunkStart - preRoll);
            ++thought_;
        }
    }

    if (listening_ && thoughtStart_) decide(lock);
}

void Hearing::decide(Lock& lock) {
    const std::int64_t t = *thoughtStart_;
    const std::uint64_t thought = thought_;
    if (talking_) {
        // Counted from the current stretch rather than the thought, so short sounds separated by
        // detected pauses do not add up. bargedIn_ limits this to once per thought.
        if (!bargedIn_ && heard_ - stretchStart_ >= bargeIn && speaking_ && speaking_->isTalking()) {
            bargedIn_ = true;
            speaking_->hush();
            setup_.output.emit(events::bargein());
        }
        if (heard_ - t >= longestThought) {
            finish(lock, heard_);
            return;
        }
        // Tested once per chunk, so the interval is reached on the third chunk, 12288 samples
        // after the last partial.
        if (heard_ - lastPartialAt_ >= partialInterval) {
            lastPartialAt_ = heard_;
            std::string text = words(lock, t, heard_);
            // Listening may have gone off, and the thought with it, meanwhile.
            if (!listening_ || thought != thought_) return;
            if (!text.empty() && text != lastPartial_) {
                lastPartial_ = text;
                setup_.output.emit(events::partial(text));
            }
        }
    } else if (pausedAt_) {
        const std::int64_t p = *pausedAt_;
        if (!turnChecked_) {
            // Set before the answer is known, so a pause is judged once; after a low probability
            // only the silence limit below, or more speech, decides.
            turnChecked_ = true;
            const auto audio = slice(std::max(t, heard_ - turnWindow), heard_);
            lock.unlock();
            const auto asked = now();
            const float probability = turn_->probability(audio);
            const auto answered = now();
            lock.lock();
            setup_.output.log("turn: p=" + platform::system::formatFloat(probability) + " in " +
                              std::to_string(elapsedMs(asked, answered)) + " ms");
            if (!listening_ || thought != thought_) return;
            if (probability >= turnThreshold) {
                finish(lock, p);
                return;
            }
        }
        // For a pause at 100000 the limit is 132000, first passed at the chunk ending at 135168;
        // finish() then reports 35168 samples, or 2198 ms.
        if (heard_ - p >= endingSilence) finish(lock, p);
    }
}

void Hearing::finish(Lock& lock, std::int64_t end) {
    if (!thoughtStart_) return;
    const std::uint64_t thought = thought_;
    const auto started = now();
    // Reads 0.1 s past the pause so that the last word is not clipped, but never beyond what has
    // been heard.
    std::string text = words(lock, *thoughtStart_, std::min(end + finalTail, heard_));
    const std::int64_t endpointMs = (heard_ - end) * 1000 / 16000;
    // A "pause" while the words were read has forgotten this thought.
    if (thought != thought_) return;
    // The thought is closed before the text is judged, so an empty or echoed result ends it as
    // well.
    reset();
    if (text.empty()) return;
    if (speaking_ && speaking_->isEcho(text)) {
        setup_.output.log("dropped as echo: " + text);
        return;
    }
    setup_.output.emit(events::final(text, endpointMs, elapsedMs(started, now())));
}

// Call with the mutex held. talking_ stays as it is because it follows the detector, not the
// thought; step() reads it right after a reset to see whether speech is still going on.
void Hearing::reset() {
    thoughtStart_.reset();
    pausedAt_.reset();
    turnChecked_ = false;
    lastPartial_.clear();
    lastPartialAt_ = 0;
    bargedIn_ = false;
    ++thought_;
}

// Expects the lock held and returns with it held, also when it throws. The samples are copied out
// before the unlock. A failed transcription gives an empty string, which the callers treat as
// nothing said.
std::string Hearing::words(Lock& lock, std::int64_t from, std::int64_t to) {
    std::vector<float> samples = slice(from, to);
    if (samples.size() < static_cast<std::size_t>(shortestTranscription))
        samples.resize(static_cast<std::size_t>(shortestTranscription), 0.0f);
    std::string text;
    lock.unlock();
    try {
        text = asr_->transcribe(samples);
    } catch (const zuruduve::CancellationError&) {
        lock.lock();
        throw;
    } catch (const std::exception& e) {
        lock.lock();
        setup_.output.log(std::string("couldn't read the words: ") + e.what());
        return {};
    }
    lock.lock();
    return platform::system::unicode::trimWhitespaceAndNewlines(text);
}

// Clamps both ends to the samples held, giving an empty result when nothing overlaps. With
// recentStart_ at 80000 and 40000 samples held, a request for 70000 to 90000 returns the 10000
// samples from 80000 on.
std::vector<float> Hearing::slice(std::int64_t from, std::int64_t to) const {
    const std::int64_t count = static_cast<std::int64_t>(recent_.size());
    const std::int64_t lower = std::min(std::max<std::int64_t>(from - recentStart_, 0), count);
    const std::int64_t upper = std::min(std::max(lower, to - recentStart_), count);
    return std::vector<float>(recent_.begin() + lower, recent_.begin() + upper);
}

void Hearing::trim() {
    std::int64_t keepFrom = heard_ - retention;
    if (thoughtStart_) keepFrom = std::min(keepFrom, *thoughtStart_);
    const std::int64_t drop = keepFrom - recentStart_;
    // Erasing from the front shifts everything that remains, so it waits until more than 80000
    // samples can go. With no thought open and nothing dropped yet, 241664 heard gives a drop of
    // 81664, and the cut is made.
    if (drop <= trimStep) return;
    const std::int64_t count = std::min<std::int64_t>(drop, static_cast<std::int64_t>(recent_.size()));
    recent_.erase(recent_.begin(), recent_.begin() + count);
    recentStart_ += drop;
}

}  // namespace lumenhall
