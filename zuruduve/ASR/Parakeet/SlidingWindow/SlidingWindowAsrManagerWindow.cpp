// One window of the sliding-window recogniser: decoding with the stream's
// tokens, taking back what the window decoded again, the window's result,
// optional rescoring, confirmation and the update.
#include <algorithm>
#include <chrono>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;

// The strict size test keeps the index of the preceding character in range and leaves whole-text
// equality to the caller. The space before the word stops a match inside a longer word: "say
// hello" ends with "hello", while "othello" does not.
bool endsWithSpaced(const std::string& text, const std::string& word) {
    return text.size() > word.size() && text.compare(text.size() - word.size(), word.size(), word) == 0 &&
           text[text.size() - word.size() - 1] == ' ';
}

// Runs of spaces give no empty words, so "a  b " yields "a" and "b". Tabs and newlines do not
// split and stay inside a word.
std::vector<std::string> splitOnSpaces(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find(' ', i);
        const std::size_t end = j == std::string::npos ? text.size() : j;
        if (end > i) out.push_back(text.substr(i, end - i));
        // Steps past the space; after the last word it becomes size + 1, which ends the loop.
        i = end + 1;
    }
    return out;
}

// Lower-cased, with punctuation, spaces and tabs trimmed from both ends.
std::string normalisedWord(const std::string& word) {
    // Trimming works on whole scalars, so a multi-byte punctuation mark is removed as one unit. A
    // word made of punctuation alone comes out empty.
    const std::vector<char32_t> scalars = unicode::scalars(unicode::toLower(word));
    auto strip = [](char32_t c) { return c == U' ' || c == U'\t' || unicode::isPunctuation(c); };
    std::size_t b = 0, e = scalars.size();
    while (b < e && strip(scalars[b])) ++b;
    while (e > b && strip(scalars[e - 1])) --e;
    return unicode::fromScalars(std::vector<char32_t>(scalars.begin() + static_cast<std::ptrdiff_t>(b),
                                                      scalars.begin() + static_cast<std::ptrdiff_t>(e)));
}

}  // namespace

std::vector<std::int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<std::int64_t> timestamps,
                                                                          std::int64_t windowStartSample) {
    // The division drops any remainder. With 1280 samples per frame, a window starting at sample
    // 32000 gives offset 25, so local frame 3 becomes 28, while a start at sample 1000 shifts
    // nothing.
    const std::int64_t offset = windowStartSample / AsrManager::samplesPerEncoderFrame;
    if (timestamps.empty() || offset == 0) return timestamps;
    for (auto& t : timestamps) t += offset;
    return timestamps;
}

// The single space put in here is the one removeDroppedText() takes out again with the word after
// it.
std::string SlidingWindowAsrManager::appendingVolatile(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<VocabularyRescorer::RescoringResult>& replacements) {
    const std::vector<std::string> raw = splitOnSpaces(rawText);
    if (raw.empty()) return std::nullopt;
    const std::string last = normalisedWord(raw.back());
    // The search runs backwards so that the replacement nearest the end wins when the same word
    // was replaced more than once. Returning the whole term matters for terms of several words: if
    // "newyork" was shown as "New York", the last word of the shown text would be just "York".
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || normalisedWord(it->originalWord) != last) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        // The matching replacement carries no text, so earlier ones are not tried and the shown
        // text decides.
        break;
    }
    const std::vector<std::string> shown = splitOnSpaces(renderedText);
    if (shown.empty()) return std::nullopt;
    return shown.back();
}

bool SlidingWindowAsrManager::removeDroppedText(const std::vector<std::string>& candidates, std::string& volatileText,
                                                std::string& confirmedText) {
    // Candidate order comes before text order: the first candidate is tried on both texts before
    // the second is looked at. With volatile text "we met anna" and candidate "anna", "we met"
    // remains. When nothing matches, both texts stay as they were.
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        for (std::string* text : {&volatileText, &confirmedText}) {
            if (*text == candidate) {
                text->clear();
                return true;
            }
            if (endsWithSpaced(*text, candidate)) {
                // The extra 1 removes the separating space, so the next append does not produce
                // two.
                text->resize(text->size() - candidate.size() - 1);
                return true;
            }
        }
    }
    return false;
}

// Runs in lock phases: copy the stream's state, decode unlocked, commit tokens and counters,
// rescore unlocked, then commit the transcript and send the update. A decode that throws leaves
// the stream's tokens and transcripts as they were at this point, because it worked on copies.
void SlidingWindowAsrManager::processWindow(std::vector<float> samples, std::int64_t windowStartSample,
                                            bool isLastChunk) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> recogniser;
    std::optional<TdtDecoderState> state;
    std::vector<std::int64_t> previousTokens, previousTimestamps;
    WindowDecoder decoder;
    {
        std::lock_guard lock(stateMutex_);
        // Without a decoder state the window is skipped and does not count as a failed window.
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!asrManager_) return;
        recogniser = asrManager_;
        state.emplace(TdtDecoderState::from(*decoderState_));
        previousTokens = accumulatedTokens_;
        previousTimestamps = accumulatedTokenTimestamps_;
        decoder = windowDecoder_;
    }

    AsrManager::WindowTranscription window;
    try {
        // Uses the same division as applyGlobalFrameOffset(), so this offset and the stored
        // absolute timestamps share one frame scale.
        const std::int64_t frameOffset = windowStartSample / AsrManager::samplesPerEncoderFrame;
        if (decoder) {
            const WindowCall call{samples,        windowStartSample, *state,      previousTokens, previousTimestamps,
                                  frameOffset,    isLastChunk,       config_.language};
            window = decoder(*recogniser, call);
        } else {
            window = recogniser->transcribeChunk(samples, *state, previousTokens,
                                                 std::span<const std::int64_t>(previousTimestamps), frameOffset,
                                                 isLastChunk, config_.language);
        }
    } catch (const CancellationError&) {
        return;
    } catch (...) {
        // An error that arrives once the task is cancelled is treated as part of the cancellation:
        // no failure is counted and no recovery starts.
        if (platform::system::isCurrentTaskCancelled()) return;
        const auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        std::int64_t failures = 0;
        {
            std::lock_guard lock(stateMutex_);
            failures = ++failedWindowCount_;
            lastWindowError_ = error;
        }
        logger_.error("Model processing error (window failure #" + std::to_string(failures) + "): " + error.what());
        attemptErrorRecovery(std::make_exception_ptr(error));
        return;
    }
    // A decode that completed despite a cancellation is discarded before it touches the stream's
    // state.
    if (platform::system::isCurrentTaskCancelled()) return;

    ASRResult result;
    std::vector<TokenTiming> timings;
    bool shouldConfirm = false;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    std::int64_t chunkNumber = 0;
    {
        std::lock_guard lock(stateMutex_);
        decoderState_ = std::move(state);

        // Tokens the window decoded again leave the stream, with their text.
        const std::int64_t dropped = window.droppedPreviousTokens;
        const auto count = static_cast<std::int64_t>(accumulatedTokens_.size());
        // A count larger than the token list is ignored as a whole, not clamped. With tokens 5, 8,
        // 9 and dropped = 2, the tokens 8 and 9 are taken back and 5 stays.
        if (dropped > 0 && dropped <= count) {
            const std::vector<std::int64_t> taken(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
            accumulatedTokens_.resize(static_cast<std::size_t>(count - dropped));
            // Limits the cut to the timestamps present, since the unsigned subtraction below would
            // otherwise wrap around.
            const auto ts = std::min<std::int64_t>(dropped, static_cast<std::int64_t>(accumulatedTokenTimestamps_.size()));
            accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - static_cast<std::size_t>(ts));
            const std::string text = recogniser->convertTokensToText(taken);
            if (!text.empty()) {
                // The decoded text is tried first. Rescoring may have shown a vocabulary term in
                // its place, in which case the transcript holds only the rendered word, so that is
                // the second candidate.
                std::vector<std::string> candidates{text};
                if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
                removeDroppedText(candidates, volatileTranscript_, confirmedTranscript_);
            }
        }

        const std::vector<std::int64_t> absolute = applyGlobalFrameOffset(window.timestamps, windowStartSample);
        // Covers the snapshot, the decoding and the take-back, but not the rescoring that follows.
        const double processingTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!asrManager_) return;

        result.text = recogniser->convertTokensToText(window.tokens);
        timings = recogniser->createTokenTimings(window.tokens, absolute, window.confidences, {});
        result.confidence = recogniser->calculateConfidence(
            static_cast<std::int64_t>(window.tokens.size()), unicode::trimWhitespaceAndNewlines(result.text).empty(),
            window.confidences);
        // The length of the whole window with its contexts, so the durations of overlapping
        // windows add up to more than the audio received.
        result.duration = static_cast<double>(samples.size()) / static_cast<double>(recogniser->config().sampleRate);
        result.processingTime = processingTime;
        result.tokenTimings = timings;

        accumulatedTokens_.insert(accumulatedTokens_.end(), window.tokens.begin(), window.tokens.end());
        const std::size_t n = window.tokens.size();
        // Each token gets exactly one timestamp entry, which keeps the two lists parallel. Five
        // tokens with three frames store those frames followed by -1, -1; frames beyond the token
        // count are left out.
        const std::size_t kept = std::min(n, absolute.size());
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), absolute.begin(),
                                           absolute.begin() + static_cast<std::ptrdiff_t>(kept));
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), n - kept, -1);

        // A window without timestamps counts as frame 0, and the maximum below keeps the last
        // processed frame from moving backwards.
        const std::int64_t largest = absolute.empty() ? 0 : *std::max_element(absolute.begin(), absolute.end());
        lastProcessedFrame_ = std::max(lastProcessedFrame_, largest);
        ++segmentIndex_;
        chunkNumber = ++processedChunks_;
        // Both limits are inclusive and both must be met. The decision uses the decoder's
        // confidence and is fixed before rescoring, which therefore cannot change it.
        shouldConfirm = contextSeconds() >= config_.minContextForConfirmation &&
                        static_cast<double>(result.confidence) >= config_.confirmationThreshold;
        boosting = vocabularyBoosting_;
    }
    logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + result.text + "', time: " +
                  platform::system::formatPrintf("%.3f", result.processingTime) + "s)");

    std::string shown = result.text;
    std::vector<VocabularyRescorer::RescoringResult> applied;
    std::optional<std::vector<std::string>> detectedTerms, appliedTerms;
    ASRResult stateResult = result;
    if (boosting) {
        // The spotter aligns timings with the audio it is given: the window's.
        std::vector<TokenTiming> local = timings;
        // The shift is made on a copy, so the update still carries stream times. At 16 kHz a
        // window starting at sample 160000 begins at 10 s, and a token at 11.2 s becomes 1.2 s.
        const double windowStart =
            static_cast<double>(windowStartSample) / static_cast<double>(SlidingWindowAsrConfig::sampleRate);
        for (auto& t : local) {
            t.startTime -= windowStart;
            t.endTime -= windowStart;
        }
        const auto output = boosting->rescore(result.text, local, samples);
        if (output) {
            shown = output->text;
            // Only replacements really made are kept; they feed both the applied terms and
            // renderedLastWord().
            for (const auto& r : output->replacements)
                if (r.shouldReplace) applied.push_back(r);
            detectedTerms = output->detectedTerms;
            std::vector<std::string> words;
            for (const auto& r : applied)
                if (r.replacementWord) words.push_back(*r.replacementWord);
            if (!words.empty()) appliedTerms = std::move(words);
        } else {
            // An empty list tells that boosting ran without output; without a boosting session the
            // value stays unset.
            detectedTerms.emplace();
        }
        // Only the transcript takes the rescored text. The plain result keeps the decoded text,
        // which renderedLastWord() needs to match against the replaced words.
        stateResult = result.withRescoring(shown, detectedTerms, appliedTerms);
    }

    SlidingWindowTranscriptionUpdate update;
    std::shared_ptr<UpdateStream> updates;
    {
        // The transcript and its rendered last word change under one lock, so the next window's
        // take-back finds a word that belongs to the text.
        std::lock_guard lock(stateMutex_);
        updateTranscriptionState(stateResult, shouldConfirm);
        lastWindowRenderedLastWord_ = renderedLastWord(result.text, shown, applied);
        updates = updateContinuation_;
    }
    update.text = shown;
    update.isConfirmed = shouldConfirm;
    update.confidence = result.confidence;
    update.timestamp = std::chrono::system_clock::now();
    // The tokens and timings were already copied into the stream's lists and the result, so they
    // can be moved out here.
    update.tokenIds = std::move(window.tokens);
    update.tokenTimings = std::move(timings);
    update.ctcDetectedTerms = std::move(detectedTerms);
    update.ctcAppliedTerms = std::move(appliedTerms);
    // Sent after the state lock is released, through the pointer copied under it; with no update
    // stream the update is dropped.
    if (updates) updates->yield(std::move(update));
}

// The caller holds the state lock.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
    const double context = contextSeconds();
    const std::string confidence = platform::system::formatFloat(result.confidence);
    if (shouldConfirm) {
        // A confirming window promotes the text of earlier windows, not its own, which stays open
        // to revision. Confirmed "good" with volatile "morning all" and new text "how are you"
        // gives confirmed "good morning all" and volatile "how are you".
        if (!volatileTranscript_.empty()) confirmedTranscript_ = appendingVolatile(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + confidence + ", " + platform::system::formatPrintf("%.1f", context) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    // Nothing is promoted, so the volatile text grows until a later window confirms it.
    volatileTranscript_ = appendingVolatile(volatileTranscript_, result.text);
    // A window that misses both limits is logged as short of context, because context is tested
    // first.
    const std::string reason = context >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + platform::system::formatPrintf("%.1f", context) + "s)";
    logger_.debug("VOLATILE (" + confidence + "): " + reason + " - updated volatile '" + result.text + "'");
}

}  // namespace zuruduve
