#pragma once
// Splits the changing partial text of a streaming recogniser into committed
// text, which only grows, and ghost text, the tentative tail. Text is
// committed through the last sentence mark of each partial, on an end of
// utterance, on request, or (optionally) after the partial text stayed the
// same for the debounce period.
//
// processPartialText takes the text that follows everything committed so
// far: a caller holding a whole-transcript callback strips the committed
// part first.
//
// The debounce timer runs on a scheduler and holds the layer weakly:
// destroying the layer ends a pending commit. A generation count makes a
// superseded timer do nothing even when its cancellation came too late.
// Callbacks run without the layer's lock held (they may call the layer).
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/system/Scheduler.hpp"
#include "zuruduve/ASR/Shared/CommitLayerUpdate.hpp"

namespace zuruduve {

class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static std::set<std::string> defaultPunctuationMarks() { return {".", "?", "!"}; }

    // `debounceTimeout` in seconds must be finite, not negative and within
    // 64-bit nanoseconds (std::invalid_argument otherwise). No scheduler: the
    // shared timer thread; no clock: the system clock.
    explicit PunctuationCommitLayer(double debounceTimeout = 1.0,
                                    std::set<std::string> punctuationMarks = defaultPunctuationMarks(),
                                    bool commitOnTimeout = true,
                                    std::shared_ptr<platform::system::Scheduler> scheduler = nullptr,
                                    Clock clock = nullptr);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    double debounceTimeout() const noexcept;
    const std::set<std::string>& punctuationMarks() const noexcept;
    bool commitOnTimeout() const noexcept;
    std::string committedText() const;
    std::string ghostText() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zuruduve
