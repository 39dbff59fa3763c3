/*
 * Scores a hypothesis by turning speaker turns and collar ranges into +1/-1 events on a frame axis
 * and sorting them by frame. A first sweep over the events counts the frames every speaker pair
 * shares, the Hungarian assignment turns those counts into a mapping, and a second sweep tallies
 * miss, false alarm and confusion. The mapping must be finished before the second sweep, which
 * reads it to tell agreement from confusion. Tallies stay whole frame counts until the end, where
 * they are multiplied by the frame step, so no rounding builds up between stretches.
 */
#include "zuruduve/Diarizer/Core/DiarizationDER.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

namespace zuruduve {

std::size_t DERSpeakerSegmentHash::operator()(const DERSpeakerSegment& s) const noexcept {
    // Labels and times come from the caller's files: keyed, as every such table.
    const platform::system::KeyedHash hash;
    // operator== takes 0.0 and -0.0 as equal although their bits differ, so both must hash alike
    // or equal segments could land in different buckets.
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); };  // -0 == 0
    std::size_t h = hash(s.speaker);
    // The shifts of h make the mixing depend on order, so swapping start and end normally changes
    // the hash.
    h ^= hash(bits(s.start)) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= hash(bits(s.end)) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

namespace {

using platform::system::formatDouble;

// Distinct labels in order of first appearance; index = position.
struct SpeakerList {
    std::vector<std::string> labels;
    platform::system::KeyedStringMap<std::size_t> index;
    // Runs parallel to the turns passed to add(): addTurns reads entry k for turn k, so every turn
    // must be added, empty ones too, in its original order.
    std::vector<std::size_t> turnSpeaker;  // speaker index of every turn

    // Turns labelled A, B, A leave labels {A, B} and turnSpeaker {0, 1, 0}.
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

// Has to run before the times are used: boundaryFrame would quietly turn a NaN into frame 0.
void checkTimes(const std::vector<DERSpeakerSegment>& turns, const char* side) {
    for (const auto& t : turns)
        if (!std::isfinite(t.start) || !std::isfinite(t.end))
            throw std::invalid_argument(std::string("DER: non-finite time in a ") + side + " turn of " + t.speaker);
}

// The frame index nearest t, halves going down, clamped to [0, frames].
std::size_t boundaryFrame(double t, double frameStep, std::size_t frames) {
    // Gives the first frame whose centre is at or after t, so a turn covers the frames whose
    // centres lie in [start, end). With a step of 0.5, t = 1.25 gives ceil(2.5 - 0.5) = 2 and t =
    // 1.3 gives ceil(2.1) = 3.
    double f = std::ceil(t / frameStep - 0.5);
    // Both clamps compare as doubles before the cast, since converting a negative or too large
    // double to size_t is undefined.
    if (!(f > 0)) return 0;
    if (f >= static_cast<double>(frames)) return frames;
    return static_cast<std::size_t>(f);
}

// A change of activity at a frame: a speaker's turn coverage, or the
// unscored collar coverage, goes up or down by one.
struct Event {
    std::size_t frame;
    std::uint32_t index;  // speaker index on its side
    std::int8_t side;     // 0 reference, 1 hypothesis, 2 collar
    std::int8_t delta;
};

// `speakers` must have been filled from these same turns. Each kept turn yields one +1 and one -1,
// which is what brings the counts in sweep back to zero.
void addTurns(const std::vector<DERSpeakerSegment>& turns, const SpeakerList& speakers, std::int8_t side,
              double frameStep, std::size_t frames, std::vector<Event>& events) {
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const auto& t = turns[k];
        if (!(t.start < t.end)) continue;
        std::size_t first = boundaryFrame(t.start, frameStep, frames);
        std::size_t last = boundaryFrame(t.end, frameStep, frames);
        // A turn that covers no frame centre vanishes: with a step of 0.5, 0.3 to 0.7 gives first
        // = last = 1.
        if (first >= last) continue;
        auto s = static_cast<std::uint32_t>(speakers.turnSpeaker[k]);
        events.push_back({first, s, side, 1});
        events.push_back({last, s, side, -1});
    }
}

// The state between two consecutive event frames, where nothing changes.
struct Span {
    std::int64_t frames;
    // Refers to vectors that sweep refills after the visit, so a visitor must not keep the
    // reference.
    const std::vector<std::size_t>& activeRef;
    const std::vector<std::size_t>& activeHyp;
    bool scored;
};

// Walks the frame axis from event to event and hands every stretch of
// constant activity that has some speaker in it to `visit`.
template <class Visit>
void sweep(const std::vector<Event>& events, std::size_t R, std::size_t H, Visit visit) {
    // Counts rather than flags, because turns of one speaker may overlap: with 0-5 and 3-8 the
    // speaker stays active until 8. Overlapping collars rely on collarCount in the same way.
    std::vector<std::int64_t> refCount(R, 0), hypCount(H, 0);
    std::vector<std::size_t> activeRef, activeHyp;
    activeRef.reserve(R);
    activeHyp.reserve(H);
    std::int64_t collarCount = 0;
    std::size_t position = 0;
    for (std::size_t k = 0; k < events.size();) {
        std::size_t frame = events[k].frame;
        // The stretch [position, frame) is reported before the events at `frame` are applied, as
        // it still has the activity set by the earlier ones. Nothing is left to report after the
        // last event, where all counts are back at zero.
        if (frame > position && (!activeRef.empty() || !activeHyp.empty()))
            visit(Span{static_cast<std::int64_t>(frame - position), activeRef, activeHyp, collarCount == 0});
        // All events of one frame are applied before activity is read again, so their order within
        // the frame does not matter and the sort needs to compare frames alone.
        for (; k < events.size() && events[k].frame == frame; ++k) {
            const Event& e = events[k];
            if (e.side == 0) refCount[e.index] += e.delta;
            else if (e.side == 1) hypCount[e.index] += e.delta;
            else collarCount += e.delta;
        }
        activeRef.clear();
        activeHyp.clear();
        for (std::size_t r = 0; r < R; ++r)
            if (refCount[r] > 0) activeRef.push_back(r);
        for (std::size_t h = 0; h < H; ++h)
            if (hypCount[h] > 0) activeHyp.push_back(h);
        position = frame;
    }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref,
                                                                           std::size_t numFrames, double frameStep,
                                                                           double collar) {
    std::vector<std::pair<std::size_t, std::size_t>> unscored;
    if (collar <= 0) return unscored;
    auto clear = [&](double t) {
        // Rounds outwards, so a frame the collar merely touches is unscored too. With collar 0.5
        // and step 0.25, t = 1.1 gives floor(3.4) = 3 and ceil(5.4) = 6, the range [3, 6). Ranges
        // may overlap and are not merged.
        double lo = std::floor((t - collar / 2) / frameStep);
        double hi = std::ceil((t + collar / 2) / frameStep);
        // Limiting to numFrames before the cast also handles an infinite collar, which compute
        // accepts: the range then becomes the whole axis.
        std::size_t from = lo > 0 ? static_cast<std::size_t>(std::min(lo, static_cast<double>(numFrames))) : 0;
        std::size_t to = hi > 0 ? static_cast<std::size_t>(std::min(hi, static_cast<double>(numFrames))) : 0;
        if (from < to) unscored.emplace_back(from, to);
    };
    for (const auto& t : ref) {
        if (!(t.start < t.end)) continue;
        clear(t.start);
        clear(t.end);
    }
    return unscored;
}

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        throw std::invalid_argument("DER: frame step must be positive and finite, not " + formatDouble(frameStep));
    if (!(collar >= 0)) throw std::invalid_argument("DER: collar must not be negative, not " + formatDouble(collar));
    checkTimes(ref, "reference");
    checkTimes(hyp, "hypothesis");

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
    // With one side empty the scoring still runs: speech is then all miss or all false alarm.
    if (R == 0 && H == 0) return {};
    // Bounds the two matrices below: 4096 x 4096 counts of 8 bytes are 128 MiB each.
    if (std::max(R, H) > maxSpeakers)
        throw std::invalid_argument("DER: more than " + std::to_string(maxSpeakers) + " speakers on a side");
    // An end at 10 s with a step of 0.5 needs 21 frames. The limit is tested on the double, so a
    // quotient that overflows to infinity is refused before the cast.
    double framesNeeded = std::ceil(maxEnd / frameStep) + 1;
    if (!(framesNeeded <= static_cast<double>(maxFrames)))
        throw std::invalid_argument("DER: " + formatDouble(framesNeeded) + " frames exceed the limit of " +
                                    std::to_string(maxFrames));
    const std::size_t F = static_cast<std::size_t>(framesNeeded);

    // The frame grid is never laid out: activity only changes at turn and
    // collar edges, so each stretch between two edges counts as a whole.
    std::vector<Event> events;
    // Two events for a turn, and up to four more for the two collars of a reference turn.
    events.reserve(2 * (ref.size() + hyp.size()) + 4 * ref.size());
    addTurns(ref, refSpeakers, 0, frameStep, F, events);
    addTurns(hyp, hypSpeakers, 1, frameStep, F, events);
    for (const auto& [from, to] : collarMask(ref, F, frameStep, collar)) {
        events.push_back({from, 0, 2, 1});
        events.push_back({to, 0, 2, -1});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });

    // Frames on which each hypothesis speaker meets each reference speaker
    // (unscored frames included, so the mapping sees every frame).
    std::vector<std::int64_t> overlap(H * R, 0);
    sweep(events, R, H, [&](const Span& s) {
        for (std::size_t h : s.activeHyp)
            for (std::size_t r : s.activeRef) overlap[h * R + r] += s.frames;
    });

    const std::size_t M = std::max(R, H);
    std::int64_t top = 0;
    for (std::int64_t v : overlap) top = std::max(top, v);
    // The solver minimises over a square matrix, so overlaps are subtracted from the largest one
    // and missing speakers are padded with `top`, the cost of no overlap. Overlaps 30 and 5 become
    // costs 0 and 25, and padding costs 30.
    std::vector<std::int64_t> cost(M * M, top);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * M + r] = top - overlap[h * R + r];
    std::vector<int> solved = HungarianAssignment::solve(cost, static_cast<std::int64_t>(M));
    constexpr std::size_t unmapped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mapped(H, unmapped);
    DERResult result;
    for (std::size_t h = 0; h < H; ++h) {
        int c = solved[h];
        // A square assignment also pairs speakers with padding columns or with speakers they never
        // meet; those pairs must not reach the mapping.
        if (c >= 0 && static_cast<std::size_t>(c) < R && overlap[h * R + static_cast<std::size_t>(c)] > 0) {
            mapped[h] = static_cast<std::size_t>(c);
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<std::size_t>(c)];
        }
    }

    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, refTotal = 0;
    std::vector<char> refActive(R, 0);
    sweep(events, R, H, [&](const Span& s) {
        if (!s.scored) return;
        auto nRef = static_cast<std::int64_t>(s.activeRef.size());
        auto nHyp = static_cast<std::int64_t>(s.activeHyp.size());
        // Marks are set and cleared for each stretch, so the lookup below sees just the current
        // reference speakers without wiping the whole vector.
        for (std::size_t r : s.activeRef) refActive[r] = 1;
        std::int64_t correct = 0;
        for (std::size_t h : s.activeHyp)
            if (mapped[h] != unmapped && refActive[mapped[h]]) ++correct;
        for (std::size_t r : s.activeRef) refActive[r] = 0;
        // Two reference speakers against one wrongly mapped hypothesis speaker over 10 frames give
        // 10 missed, 0 false alarm and 10 confused frames out of 20 reference frames, a rate of 1.
        // As the mapping is one-to-one, `correct` cannot exceed the smaller side.
        miss += std::max<std::int64_t>(nRef - nHyp, 0) * s.frames;
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0) * s.frames;
        confusion += (std::min(nRef, nHyp) - correct) * s.frames;
        refTotal += nRef * s.frames;
    });
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(refTotal) * frameStep;
    // Without scored reference speech the rate is 0 even if there were false alarms; falseAlarm
    // still reports them.
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0.0;
    return result;
}

}  // namespace zuruduve
