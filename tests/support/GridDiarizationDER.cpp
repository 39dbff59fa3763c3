/*
 * Scores hypothesis turns against reference turns by counting equal time frames. Turns become one
 * boolean row per speaker, the frame overlaps between the two sides feed a Hungarian assignment
 * that pairs speakers one to one, and the frames outside the collar are then counted as miss,
 * false alarm or confusion. Both sides share one frame count, and a speaker's position in its
 * label list is its index in the rows, the overlap matrix and the mapping.
 */
#include "tests/support/GridDiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

namespace testsupport {

using zuruduve::DERResult;
using zuruduve::DERSpeakerSegment;
using Turns = std::vector<DERSpeakerSegment>;

namespace {

// Labels keep the order of first appearance. A speaker with nothing but empty turns still gets an
// entry, and so an all-false row.
std::vector<std::string> labelsOf(const Turns& turns) {
    std::vector<std::string> labels;
    for (const auto& t : turns)
        if (std::find(labels.begin(), labels.end(), t.speaker) == labels.end()) labels.push_back(t.speaker);
    return labels;
}

// An unknown label yields labels.size(), which is no valid row, so the list must come from the
// same turns.
std::size_t indexOf(const std::vector<std::string>& labels, const std::string& label) {
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
}

// One row of frames per speaker.
std::vector<std::vector<bool>> activity(const Turns& turns, const std::vector<std::string>& labels, double step,
                                        std::size_t frames) {
    std::vector<std::vector<bool>> rows(labels.size(), std::vector<bool>(frames, false));
    for (const auto& t : turns) {
        if (!(t.start < t.end)) continue;
        // A frame is active when its centre lies in [start, end). With step 0.5, a turn from 0.3
        // to 1.0 gives first = ceil(0.1) = 1 and last = ceil(1.5) = 2, so just frame 1 (centre
        // 0.75) is set.
        double first = std::max(0.0, std::ceil(t.start / step - 0.5));
        double last = std::min(static_cast<double>(frames), std::ceil(t.end / step - 0.5));
        auto& row = rows[indexOf(labels, t.speaker)];
        for (double f = first; f < last; f += 1) row[static_cast<std::size_t>(f)] = true;
    }
    return rows;
}

}  // namespace

DERResult gridDiarizationDER(const Turns& ref, const Turns& hyp, double frameStep, double collar) {
    const std::vector<std::string> refLabels = labelsOf(ref), hypLabels = labelsOf(hyp);
    if (refLabels.empty() && hypLabels.empty()) return {};
    double maxEnd = 0;
    for (const Turns* side : {&ref, &hyp})
        for (const auto& t : *side) maxEnd = std::max(maxEnd, t.end);
    const auto frames = static_cast<std::size_t>(std::ceil(maxEnd / frameStep)) + 1;
    const auto refRows = activity(ref, refLabels, frameStep, frames);
    const auto hypRows = activity(hyp, hypLabels, frameStep, frames);
    const std::size_t R = refLabels.size(), H = hypLabels.size(), M = std::max(R, H);

    std::vector<std::vector<std::int64_t>> overlap(H, std::vector<std::int64_t>(R, 0));
    std::int64_t top = 0;
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t f = 0; f < frames; ++f) overlap[h][r] += hypRows[h][f] && refRows[r][f];
            top = std::max(top, overlap[h][r]);
        }
    }
    // The solver minimises, so overlap is turned into top - overlap, which is never negative:
    // overlaps 5 and 3 cost 0 and 2. The matrix is padded to a square, and padding cells cost as
    // much as no overlap.
    std::vector<std::int64_t> cost(M * M, top);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * M + r] = top - overlap[h][r];
    const std::vector<int> solved = zuruduve::HungarianAssignment::solve(cost, static_cast<std::int64_t>(M));
    DERResult result;
    std::vector<int> mapped(H, -1);
    for (std::size_t h = 0; h < H; ++h) {
        // A column at or past R is padding, and a pair without a common frame is no match; both
        // leave the speaker at -1.
        if (solved[h] < static_cast<int>(R) && overlap[h][static_cast<std::size_t>(solved[h])] > 0) {
            mapped[h] = solved[h];
            result.mapping[hypLabels[h]] = refLabels[static_cast<std::size_t>(solved[h])];
        }
    }

    std::vector<bool> scored(frames, true);
    if (collar > 0) {
        for (const auto& t : ref) {
            if (!(t.start < t.end)) continue;
            for (double edge : {t.start, t.end}) {
                // Half the collar lies on either side of the edge, and frames it touches in part
                // are dropped too: edge 1.0, collar 0.5 and step 0.5 give lo = 1 and hi = 3, so
                // frames 1 and 2 go unscored.
                double lo = std::max(0.0, std::floor((edge - collar / 2) / frameStep));
                double hi = std::min(static_cast<double>(frames), std::ceil((edge + collar / 2) / frameStep));
                for (double f = lo; f < hi; f += 1) scored[static_cast<std::size_t>(f)] = false;
            }
        }
    }

    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        std::int64_t nRef = 0, nHyp = 0, correct = 0;
        for (std::size_t r = 0; r < R; ++r) nRef += refRows[r][f];
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypRows[h][f]) continue;
            ++nHyp;
            if (mapped[h] >= 0 && refRows[static_cast<std::size_t>(mapped[h])][f]) ++correct;
        }
        // Two reference speakers against one wrongly mapped hypothesis speaker count as one miss
        // and one confusion, with 2 added to the total.
        miss += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - correct;
        total += nRef;
    }
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(total) * frameStep;
    // Without scored reference speech the rate keeps its default instead of dividing by zero.
    if (result.totalRefSpeech > 0)
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    return result;
}

}  // namespace testsupport
