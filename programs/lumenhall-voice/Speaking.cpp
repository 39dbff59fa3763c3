#include "programs/lumenhall-voice/Speaking.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "programs/lumenhall-voice/VoiceNames.hpp"

namespace lumenhall {

namespace unicode = platform::system::unicode;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::shared_ptr<Speaking> Speaking::make(std::shared_ptr<Synthesiser> tts, std::shared_ptr<SpeechPlayer> player,
                                         std::string defaultVoice, Setup setup) {
    return std::make_shared<Speaking>(std::move(tts), std::move(player), std::move(defaultVoice), std::move(setup));
}

Speaking::Speaking(std::shared_ptr<Synthesiser> tts, std::shared_ptr<SpeechPlayer> player, std::string defaultVoice,
                   Setup setup)
    : tts_(std::move(tts)), player_(std::move(player)), defaultVoice_(std::move(defaultVoice)),
      setup_(std::move(setup)) {}

void Speaking::say(std::string id, std::string text, std::optional<std::string> voice, float speed) {
    std::lock_guard lock(mutex_);
    queue_.push_back(Line{std::move(id), std::move(text), std::move(voice), speed});
    if (making_) return;
    making_ = true;
    startMaking();
}

void Speaking::startMaking() {
    std::weak_ptr<Speaking> weak = weak_from_this();
    setup_.synthesis->post([weak] {
        if (auto self = weak.lock()) self->makeLoop();
    });
}

void Speaking::makeLoop() {
    // Locked except around the synthesis, so nothing (a hush) comes between
    // scheduling a line and looking at the queue again.
    std::unique_lock lock(mutex_);
    // Whatever ends the loop, the next "say" must be able to start another.
    struct Ended {
        Speaking& self;
        std::unique_lock<std::mutex>& lock;
        ~Ended() {
            if (!lock.owns_lock()) lock.lock();
            self.making_ = false;
        }
    } ended{*this, lock};
    for (;;) {
        if (queue_.empty()) {
            making_ = false;
            if (playing_.empty()) setup_.output.emit(events::idle());
            return;
        }
        Line line = std::move(queue_.front());
        queue_.pop_front();
        const std::uint64_t generation = generation_;
        lock.unlock();

        const auto started = setup_.callbacks->now();
        std::vector<float> samples;
        try {
            const std::string& voice = line.voice.value_or(defaultVoice_);
            // A name is a file name of the synthesiser's: it never gets there unchecked.
            if (auto problem = VoiceNames::problem(voice)) throw VoiceError(*problem);
            samples = tts_->synthesize(line.text, voice, line.speed);
        } catch (const zuruduve::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            setup_.output.emit(events::error(std::string("Couldn't say that: ") + e.what(), false));
            lock.lock();
            continue;
        }
        const auto now = setup_.callbacks->now();
        setup_.output.log("voice: " + std::to_string(unicode::graphemeCount(line.text)) + " characters in " +
                          std::to_string(duration_cast<milliseconds>(now - started).count()) + " ms");

        lock.lock();
        // A hush during synthesis drops the line.
        if (generation != generation_ || samples.empty()) continue;
        if (playing_.empty() && (!lastSound_ || now - *lastSound_ > std::chrono::seconds(1))) {
            const std::size_t n = std::min(samples.size(), fadeSamples);
            for (std::size_t i = 0; i < n; ++i)
                samples[i] *= static_cast<float>(static_cast<double>(i) / static_cast<double>(n));
        }
        const auto length = duration_cast<VoiceClock::TimePoint::duration>(
            std::chrono::duration<double>(static_cast<double>(samples.size()) / sampleRate));
        const std::uint64_t number = scheduledLines_ + 1;
        std::weak_ptr<Speaking> weak = weak_from_this();
        auto callbacks = setup_.callbacks;
        // The completion runs on the player's thread: it only hands over, and
        // what it hands over waits for this lock, so it comes after "start".
        try {
            player_->scheduleBuffer(std::move(samples), [weak, callbacks, number, generation](bool) {
                callbacks->post([weak, number, generation] {
                    if (auto self = weak.lock()) self->played(number, generation, false);
                });
            });
        } catch (const std::exception& e) {
            // No buffer for the line: it is dropped without an event.
            setup_.output.log("voice: couldn't play line " + line.id + ": " + e.what());
            continue;
        }
        scheduledLines_ = number;
        if (playing_.empty()) setup_.output.emit(events::say(line.id, events::SayState::start));
        playing_.push_back(Playing{line.id, number});
        said_.push_back(Said{now, words(line.text)});
        if (said_.size() > saidLimit) said_.pop_front();

        playbackEnd_ = std::max(playbackEnd_, now) + length;
        callbacks->postAt(playbackEnd_ + setup_.completionGrace + length / 10, [weak, number, generation] {
            if (auto self = weak.lock()) self->played(number, generation, true);
        });
    }
}

void Speaking::played(std::uint64_t line, std::uint64_t generation, bool timedOut) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    // By scheduling number, not id: a caller may reuse an id.
    auto it = std::find_if(playing_.begin(), playing_.end(), [&](const Playing& p) { return p.line == line; });
    if (it == playing_.end()) return;
    if (!timedOut) {
        end(it);
        return;
    }
    // Lines play in order: whatever was scheduled before a line that should
    // be over is over too, and ends first.
    const std::size_t count = static_cast<std::size_t>(it - playing_.begin()) + 1;
    for (std::size_t i = 0; i < count; ++i) {
        setup_.output.log("voice: the end of line " + playing_.front().id + " wasn't reported; taking it as played");
        end(playing_.begin());
    }
    // The player may still hold them (a device that never started): they must
    // not play late, unannounced and unseen by the echo check.
    if (playing_.empty()) {
        player_->stop();
        player_->play();
    }
}

void Speaking::end(std::vector<Playing>::iterator it) {
    const std::string id = it->id;
    playing_.erase(it);
    lastSound_ = setup_.callbacks->now();
    setup_.output.emit(events::say(id, events::SayState::end));
    if (!playing_.empty()) {
        setup_.output.emit(events::say(playing_.front().id, events::SayState::start));
    } else if (queue_.empty() && !making_) {
        setup_.output.emit(events::idle());
    }
}

void Speaking::hush() {
    std::lock_guard lock(mutex_);
    ++generation_;
    queue_.clear();
    playing_.clear();
    playbackEnd_ = setup_.callbacks->now();
    // The player hands its dropped buffers' completions over to the
    // callbacks scheduler; none of them comes back here synchronously.
    player_->stop();
    player_->play();
}

bool Speaking::isTalking() {
    std::lock_guard lock(mutex_);
    return !playing_.empty();
}

bool Speaking::isEcho(const std::string& text) {
    const auto heard = words(text);
    if (heard.size() < 2) return false;
    platform::system::KeyedStringSet recent;  // words of replies that came from outside
    {
        std::lock_guard lock(mutex_);
        const auto now = setup_.callbacks->now();
        for (const Said& s : said_)
            if (now - s.at < std::chrono::seconds(20)) recent.insert(s.words.begin(), s.words.end());
    }
    std::size_t count = 0;
    for (const auto& w : heard) count += recent.count(w);
    return static_cast<double>(count) / static_cast<double>(heard.size()) >= 0.7;
}

std::vector<std::string> Speaking::words(std::string_view text) {
    std::vector<std::string> out;
    std::vector<char32_t> piece;
    auto flush = [&] {
        if (piece.empty()) return;
        std::string w = unicode::fromScalars(piece);
        piece.clear();
        if (unicode::graphemeCount(w) >= 2) out.push_back(std::move(w));
    };
    for (char32_t c : unicode::scalars(unicode::toLower(text))) {
        if (unicode::isAlphanumeric(c)) {
            piece.push_back(c);
        } else {
            flush();
        }
    }
    flush();
    return out;
}

}  // namespace lumenhall
