/*
 * Runs speaker diarization over a whole recording or over audio fed in pieces, and turns frame
 * probabilities into segments. Both routes take feature windows with context, pass each through
 * runModel and hand the output to updateState, which advances state_ and yields the chunk's
 * probabilities. state_ is shared by both routes and by step(), so windows must run in time order,
 * and processComplete discards a stream in progress. A stream goes through appendAudio and
 * processBufferedAudio, then finishStream; reset() makes the object ready for another.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;

// Moves `start` to the moment just measured, so consecutive laps join up without a gap or an
// overlap.
double lap(Clock::time_point& start) {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - start).count();
    start = now;
    return s;
}

}  // namespace

// The later initialisers read config_ and models_, not the parameters, which have been moved from
// by then. That needs both members to be declared ahead of updater_, state_ and frontend_.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_) {}

void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    streamedFrameCount_ = 0;
    pending_.clear();
}

Nemotron3Diarizer::WindowRun Nemotron3Diarizer::runModel(std::span<const float> features, std::int64_t length,
                                                         std::int64_t leftOffset, std::int64_t rightOffset) const {
    const std::int64_t sub = config_.subsamplingFactor;
    if (leftOffset < 0 || rightOffset < 0)
        throw Nemotron3Error::invalidState("context offsets must not be negative");
    WindowRun run;
    run.output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                    : models_.run(features, length, state_, config_);
    // Mel offsets become encoder frames, the left one rounded to the nearest and the right one
    // rounded up. With a factor of 8, a left offset of 11 gives 1 and 12 gives 2, while a right
    // offset of 9 already gives 2.
    run.lc = (leftOffset + sub / 2) / sub;
    run.rc = (rightOffset + sub - 1) / sub;
    return run;
}

Nemotron3ChunkResult Nemotron3Diarizer::updateState(const WindowRun& run) {
    return updater_.update(state_, run.output.chunkEmbeddings, run.output.chunkLength, run.output.predictions,
                           run.output.highResPredictions, run.lc, run.rc);
}

Nemotron3Diarizer::Probabilities Nemotron3Diarizer::processComplete(std::span<const float> audio,
                                                                    const std::optional<std::vector<bool>>& speechMask) {
    reset();
    const auto total = Clock::now();
    auto clock = total;
    PipelineProfile profile;
    const std::int64_t N = config_.numSpeakers, U = config_.upsampleFactor, sub = config_.subsamplingFactor;

    auto mel = Nemotron3StreamingFrontend::makeMel(Nemotron3StreamingFrontend::preemph)->computeFlatTransposed(audio);
    profile.melSeconds = lap(clock);
    const std::int64_t melLength = mel.melLength, numFrames = mel.numFrames;

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(melLength) * static_cast<std::size_t>(N));
    Nemotron3FeatureLoader loader(config_, std::move(mel.mel), melLength, numFrames);
    // coreStart follows the loader in mel frames, without context. It advances for skipped windows
    // too, or the mask would be read at the wrong place.
    std::int64_t coreStart = 0;
    const std::int64_t coreMel = config_.chunkLen * sub;
    for (;;) {
        clock = Clock::now();
        auto window = loader.next();
        profile.chunkSliceSeconds += lap(clock);
        if (!window) break;
        const std::int64_t coreEnd = std::min(melLength, coreStart + coreMel);
        bool speech = true;
        if (speechMask) {
            const auto& mask = *speechMask;
            // The mask has one entry per mel frame. Frames beyond its end count as non-speech, so
            // an empty mask skips every window, whereas no mask at all skips none.
            const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(mask.size()), coreEnd);
            speech = false;
            for (std::int64_t i = coreStart; i < to && !speech; ++i) speech = mask[static_cast<std::size_t>(i)];
        }
        // A skipped window reaches neither the model nor state_, but zeros must fill its place to
        // keep later rows at their time. With the `low` preset, length 104, left offset 0 and
        // right offset 32 give lc 0, rc 4 and valid 13, so c is 9 and 72 rows of 8 zeros are
        // added. The offsets are rounded as in runModel, so both branches agree on the row count.
        if (!speech) {
            const std::int64_t lc = (window->leftOffset + sub / 2) / sub, rc = (window->rightOffset + sub - 1) / sub;
            const std::int64_t valid = (window->length + sub - 1) / sub;
            const std::int64_t c = std::min(config_.chunkEncFrames() - lc - rc, std::max<std::int64_t>(0, valid - lc));
            out.insert(out.end(), static_cast<std::size_t>(std::max<std::int64_t>(c, 0) * U * N), 0.0f);
            ++profile.skippedChunks;
        } else {
            clock = Clock::now();
            const WindowRun run = runModel(window->features, window->length, window->leftOffset, window->rightOffset);
            profile.inferenceSeconds += lap(clock);
            profile.inputPrepSeconds += run.output.inputPrepSeconds;
            profile.predictSeconds += run.output.predictSeconds;
            profile.readbackSeconds += run.output.readbackSeconds;
            const Nemotron3ChunkResult result = updateState(run);
            profile.stateUpdateSeconds += lap(clock);
            out.insert(out.end(), result.probabilities.begin(), result.probabilities.end());
            profile.outputAppendSeconds += lap(clock);
            ++profile.chunkCount;
        }
        coreStart = coreEnd;
    }
    profile.totalSeconds = std::chrono::duration<double>(Clock::now() - total).count();
    lastProfile_ = profile;
    // Each encoder frame expands to 8 rows, so the last window can overshoot: 50 mel frames round
    // up to 7 encoder frames and 56 rows, which are cut back to 50 when numFrames is 50.
    const std::int64_t frameCount = std::min(static_cast<std::int64_t>(out.size()) / N, numFrames);
    out.resize(static_cast<std::size_t>(frameCount * N));
    return {std::move(out), frameCount};
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) throw Nemotron3Error::invalidState("appendAudio after finishStream");
    frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return runChunks(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    // A repeated call does not run the model again; it hands over what pending_ holds, which is
    // nothing after a normal finish.
    if (streamFinished_) return std::exchange(pending_, {});
    // Marked finished only once every window ran, so that a call that failed
    // part way can be repeated and goes on after the failing window.
    auto results = runChunks(true);
    streamFinished_ = true;
    return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final) {
    // Results kept from a call that threw come first, so the caller still receives chunks in time
    // order.
    std::vector<Nemotron3ChunkResult> results = std::exchange(pending_, {});
    try {
        while (auto window = frontend_.nextChunk(final)) {
            Nemotron3ChunkResult result =
                updateState(runModel(window->features, window->length, window->leftOffset, window->rightOffset));
            std::int64_t v = result.frameCount;
            // The closing windows may yield more rows than there are mel frames. With 100 frames
            // computed, 72 handed out and 56 in this result, `left` is 28 and only 28 x 8 = 224
            // values stay. If nothing is left, the result is still added, with zero frames.
            const std::int64_t left = frontend_.melFramesComputed() - streamedFrameCount_;
            if (final && left < v) {
                v = std::max<std::int64_t>(left, 0);
                result.probabilities.resize(static_cast<std::size_t>(v * config_.numSpeakers));
            }
            streamedFrameCount_ += v;
            result.frameCount = v;
            results.push_back(std::move(result));
        }
    } catch (...) {
        // state_ has already moved past these chunks, so they could not be computed again; the
        // next runChunks call returns them.
        pending_ = std::move(results);
        throw;
    }
    return results;
}

// Runs one window of caller-made features on the same state_, bypassing frontend_ and the streamed
// frame count.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    return updateState(runModel(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel));
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          std::int64_t frameCount, std::int64_t numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    if (frameCount < 0 || numSpeakers < 0) throw std::invalid_argument("segments: negative frame or speaker count");
    std::int64_t needed = 0;
    // The product is checked before the comparison because a wrapped value could pass as small
    // enough and let the loop read past the span.
    if (__builtin_mul_overflow(frameCount, numSpeakers, &needed) ||
        static_cast<std::uint64_t>(needed) > probabilities.size())
        throw std::invalid_argument("segments: fewer than frameCount x numSpeakers probabilities");
    std::vector<Nemotron3Segment> out;
    // The run is half-open, with b the first inactive frame: at 0.01 s per frame, active frames 5
    // to 14 arrive as 5 and 15 and give 0.05 s to 0.15 s.
    auto close = [&](std::int64_t s, std::int64_t a, std::int64_t b) {
        if (frameSeconds * static_cast<float>(b - a) >= minDurationSeconds)
            out.push_back({s, frameSeconds * static_cast<float>(a), frameSeconds * static_cast<float>(b)});
    };
    for (std::int64_t s = 0; s < numSpeakers; ++s) {
        // -1 means no open run, since 0 is a valid start frame.
        std::int64_t start = -1;
        for (std::int64_t t = 0; t < frameCount; ++t) {
            // A probability equal to the threshold counts as inactive.
            const bool active = probabilities[static_cast<std::size_t>(t * numSpeakers + s)] > threshold;
            if (active && start < 0) start = t;
            if (!active && start >= 0) {
                close(s, start, t);
                start = -1;
            }
        }
        // A run still active at the last frame has no inactive frame to close it, so it ends at
        // frameCount.
        if (start >= 0) close(s, start, frameCount);
    }
    // Segments were collected speaker by speaker; the stable sort orders them by start and keeps
    // the lower speaker index first on ties.
    std::stable_sort(out.begin(), out.end(),
                     [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
    return out;
}

}  // namespace zuruduve
