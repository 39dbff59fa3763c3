// The timeline's segment builder: a hysteresis per slot whose state after
// the last finalized frame is kept in `scratches_`, so finalized segments are
// built from new frames only, while tentative passes start from that state
// and discard what they change.
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/SaturatingMath.hpp"

namespace zuruduve {

// Creates the speaker on the slot's first use and stores it through the reference, so later calls
// share the same object and its random identity.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speakerForSlot(std::int64_t slot) {
    auto& speaker = speakers_[slot];
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), slot);
    return speaker;
}

// Walks each slot's column separately: frame k of slot s is at k * numSpeakers + s. The
// predictions must begin at finalizedCursorFrame_, which is read here but not moved.
void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    using saturating::add;
    using saturating::sub;
    // Empty input still goes on when a trailing segment is wanted, since the kept state may hold
    // an open run.
    if (predictions.empty() && !addTrailingTentative) return;
    const std::int64_t n = config_.numSpeakers;
    const auto un = static_cast<std::size_t>(n);
    const std::int64_t base = finalizedCursorFrame_;
    const std::int64_t frames = framesIn(predictions.size());
    const std::int64_t w = add(base, frames);
    const std::int64_t onPad = config_.onsetPadFrames;
    const std::int64_t offPad = config_.offsetPadFrames;
    const std::int64_t minOff = config_.minFramesOff;
    // The lengths compared with this include the pads, so the pads are added to the minimum. With
    // pads 2 and 3 and minFramesOn 4 it is 9: frames 10 to 13 become 8 to 17 and pass, while 10 to
    // 12 end at 16 and fail.
    const std::int64_t minLen = add(add(onPad, offPad), config_.minFramesOn);
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const auto act = evaluationFunction(config_.activityType);
    auto& out = isFinalized ? finalizedOut : tentativeOut;

    for (std::int64_t s = 0; s < n; ++s) {
        // A copy, so changes last only if the finalized branch writes it back.
        SegmentScratch st = scratches_[static_cast<std::size_t>(s)];
        auto emit = [&](std::int64_t start, std::int64_t end, float sum, std::int64_t count) {
            const float activity = count < 1 ? 0.0f : sum / static_cast<float>(count);
            DiarizerSegment seg(s, start, end, isFinalized, config_.frameDurationSeconds, activity);
            if (config_.storeSegments) speakerForSlot(s)->append(seg);
            out.push_back(std::move(seg));
        };
        for (std::int64_t k = 0; k < frames; ++k) {
            const std::int64_t f = base + k;
            const float y = predictions[static_cast<std::size_t>(k) * un + static_cast<std::size_t>(s)];
            if (st.speaking) {
                if (y >= offset) {
                    st.unmergedActivitySum += act(y);
                    st.unmergedActiveFrameCount += 1;
                    continue;
                }
                // Below the offset threshold, or not a number: the run ends.
                const std::int64_t e = add(f, offPad);
                // f is the first inactive frame, so the end is exclusive. The length is measured
                // from this run's own start: joining an earlier segment does not help a short run
                // to pass.
                if (e >= add(st.unmergedStartFrame, minLen)) {
                    st.endFrame = e;
                    st.activeFrameCount += st.unmergedActiveFrameCount;
                    st.activitySum += st.unmergedActivitySum;
                    st.hasSegment = true;
                } else {
                    // The short run is dropped with its activity. If it had joined an earlier
                    // segment, startFrame and endFrame still describe that one, and this test
                    // makes it pending again.
                    st.hasSegment = st.endFrame >= add(st.startFrame, minLen);
                }
                st.speaking = false;
            } else if (y > onset) {
                const std::int64_t b = sub(f, onPad);
                st.unmergedStartFrame = b;
                st.unmergedActivitySum = act(y);
                st.unmergedActiveFrameCount = 1;
                st.speaking = true;
                if (st.hasSegment) {
                    // A gap of up to minFramesOff between padded edges is bridged. With an end of
                    // 17 and a minimum of 5, a start at 22 joins and one at 23 emits the old
                    // segment first. Joining keeps startFrame and the sums.
                    if (add(st.endFrame, minOff) < b) {
                        emit(st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
                        st.activitySum = 0.0f;
                        st.activeFrameCount = 0;
                        st.startFrame = b;
                    }
                    st.hasSegment = false;
                } else {
                    st.startFrame = b;
                }
            }
        }
        if (isFinalized) {
            // Holds a segment back while a later run could still join it. With w 100, minFramesOff
            // 5 and pads 2 and 3, the horizon is 90; the next run starts at 98 at the earliest,
            // beyond the reach of an end at 89.
            const std::int64_t horizon = sub(sub(sub(w, minOff), onPad), offPad);
            if (!st.speaking && st.hasSegment && st.endFrame < horizon) {
                emit(st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
                st.hasSegment = false;
                st.activitySum = 0.0f;
                st.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(s)] = st;
        } else {
            if (!st.speaking && st.hasSegment) {
                emit(st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
            } else if (st.speaking && addTrailingTentative) {
                // Treats the open run as if it stopped at the end of the input.
                const std::int64_t e = add(w, offPad);
                if (e >= add(st.startFrame, minLen)) {
                    // A last run too short by itself is left out, and the earlier segment it
                    // joined is reported with its own end.
                    if (e >= add(st.unmergedStartFrame, minLen))
                        emit(st.startFrame, e, st.activitySum + st.unmergedActivitySum,
                             st.activeFrameCount + st.unmergedActiveFrameCount);
                    else
                        emit(st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount);
                }
            }
        }
    }
}

}  // namespace zuruduve
