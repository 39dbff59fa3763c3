#include "tests/support/GridDiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

namespace testsupport {

namespace {

using zuruduve::DERResult;
using zuruduve::DERSpeakerSegment;

// Distinct labels in order of first appearance; index = position.
struct SpeakerList {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::size_t> turnSpeaker;  // speaker index of every turn

    void add(const std::string& label) {
        // Look up first: emplace would build a node for every turn.
        auto it = index.find(label);
        if (it == index.end()) {
            it = index.emplace(label, labels.size()).first;
            labels.push_back(label);
        }
        turnSpeaker.push_back(it->second);
    }
};

// The frame index nearest t, halves going down, clamped to [0, frames].
std::size_t boundaryFrame(double t, double frameStep, std::size_t frames) {
    double f = std::ceil(t / frameStep - 0.5);
    if (!(f > 0)) return 0;
    if (f >= static_cast<double>(frames)) return frames;
    return static_cast<std::size_t>(f);
}

void markActivity(const std::vector<DERSpeakerSegment>& turns, const SpeakerList& speakers, double frameStep,
                  std::size_t frames, std::vector<std::uint8_t>& grid) {
    const std::size_t width = speakers.labels.size();
    grid.assign(frames * width, 0);
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const auto& t = turns[k];
        if (!(t.start < t.end)) continue;
        std::size_t first = boundaryFrame(t.start, frameStep, frames);
        std::size_t last = boundaryFrame(t.end, frameStep, frames);
        std::size_t s = speakers.turnSpeaker[k];
        for (std::size_t f = first; f < last; ++f) grid[f * width + s] = 1;
    }
}

std::vector<char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t numFrames,
                                             double frameStep, double collar) {
    std::vector<char> mask(numFrames, 1);
    if (collar <= 0) return mask;
    auto clear = [&](double t) {
        double lo = std::floor((t - collar / 2) / frameStep);
        double hi = std::ceil((t + collar / 2) / frameStep);
        std::size_t from = lo > 0 ? static_cast<std::size_t>(std::min(lo, static_cast<double>(numFrames))) : 0;
        std::size_t to = hi > 0 ? static_cast<std::size_t>(std::min(hi, static_cast<double>(numFrames))) : 0;
        for (std::size_t f = from; f < to; ++f) mask[f] = 0;
    };
    for (const auto& t : ref) {
        if (!(t.start < t.end)) continue;
        clear(t.start);
        clear(t.end);
    }
    return mask;
}

}  // namespace

DERResult gridDiarizationDER(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar) {
    SpeakerList refSpeakers, hypSpeakers;
    double maxEnd = 0;
    bool anyEnd = false;
    for (const auto& t : ref) {
        refSpeakers.add(t.speaker);
        maxEnd = anyEnd ? std::max(maxEnd, t.end) : t.end;
        anyEnd = true;
    }
    for (const auto& t : hyp) {
        hypSpeakers.add(t.speaker);
        maxEnd = anyEnd ? std::max(maxEnd, t.end) : t.end;
        anyEnd = true;
    }
    if (maxEnd < 0) maxEnd = 0;
    const std::size_t R = refSpeakers.labels.size(), H = hypSpeakers.labels.size();
    if (R == 0 && H == 0) return {};
    double framesNeeded = std::ceil(maxEnd / frameStep) + 1;
    const std::size_t F = static_cast<std::size_t>(framesNeeded);
    std::vector<std::uint8_t> refGrid, hypGrid;
    markActivity(ref, refSpeakers, frameStep, F, refGrid);
    markActivity(hyp, hypSpeakers, frameStep, F, hypGrid);

    // Frames on which each hypothesis speaker meets each reference speaker
    // (unscored frames included, so the mapping sees every frame).
    std::vector<std::int64_t> overlap(H * R, 0);
    std::vector<std::size_t> activeRef(R);
    for (std::size_t f = 0; f < F; ++f) {
        const std::uint8_t* r = refGrid.data() + f * R;
        std::size_t nr = 0;
        for (std::size_t k = 0; k < R; ++k)
            if (r[k]) activeRef[nr++] = k;
        if (nr == 0) continue;
        const std::uint8_t* h = hypGrid.data() + f * H;
        for (std::size_t k = 0; k < H; ++k) {
            if (!h[k]) continue;
            std::int64_t* row = overlap.data() + k * R;
            for (std::size_t q = 0; q < nr; ++q) ++row[activeRef[q]];
        }
    }

    const std::size_t M = std::max(R, H);
    std::int64_t top = 0;
    for (std::int64_t v : overlap) top = std::max(top, v);
    std::vector<std::int64_t> cost(M * M, top);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * M + r] = top - overlap[h * R + r];
    std::vector<int> solved = zuruduve::HungarianAssignment::solve(cost, static_cast<std::int64_t>(M));
    constexpr std::size_t unmapped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mapped(H, unmapped);
    DERResult result;
    for (std::size_t h = 0; h < H; ++h) {
        int c = solved[h];
        if (c >= 0 && static_cast<std::size_t>(c) < R && overlap[h * R + static_cast<std::size_t>(c)] > 0) {
            mapped[h] = static_cast<std::size_t>(c);
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<std::size_t>(c)];
        }
    }

    std::vector<char> scored = collarMask(ref, F, frameStep, collar);
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, refTotal = 0;
    for (std::size_t f = 0; f < F; ++f) {
        if (!scored[f]) continue;
        const std::uint8_t* r = refGrid.data() + f * R;
        const std::uint8_t* h = hypGrid.data() + f * H;
        std::int64_t nRef = 0, nHyp = 0, correct = 0;
        for (std::size_t k = 0; k < R; ++k) nRef += r[k];
        for (std::size_t k = 0; k < H; ++k) {
            if (!h[k]) continue;
            ++nHyp;
            if (mapped[k] != unmapped && r[mapped[k]]) ++correct;
        }
        miss += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - correct;
        refTotal += nRef;
    }
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(refTotal) * frameStep;
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0.0;
    return result;
}

}  // namespace testsupport
