#pragma once
// Frame-based diarization error rate of a hypothesis against a reference,
// with the one-to-one speaker mapping that maximises agreeing frames.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zuruduve {

struct DERSpeakerSegment {
    std::string speaker;  // compared exactly
    double start = 0;     // s
    double end = 0;       // s; a turn ending at or before its start is empty
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERSpeakerSegmentHash {
    std::size_t operator()(const DERSpeakerSegment& s) const noexcept;
};

struct DERResult {
    double der = 0;  // (confusion + falseAlarm + miss) / totalRefSpeech; 0 without reference speech
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label -> reference label
    bool operator==(const DERResult&) const = default;
};

struct DiarizationDER {
    // Most frames of one scoring grid.
    static constexpr std::size_t maxFrames = 100'000'000;
    // Most distinct speakers on either side.
    static constexpr std::size_t maxSpeakers = 4096;

    // Scores on a grid of frameStep seconds; collar seconds around every
    // reference boundary (half before, half after) go unscored. Throws
    // std::invalid_argument for a frame step that is not positive and finite,
    // a negative or NaN collar, a non-finite time, more than maxFrames frames
    // or more than maxSpeakers speakers on a side. Time and memory grow with
    // the number of turns, not of frames.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);

private:
    // The unscored frame ranges [from, to) around the reference boundaries.
    static std::vector<std::pair<std::size_t, std::size_t>> collarMask(const std::vector<DERSpeakerSegment>& ref,
                                                                       std::size_t numFrames, double frameStep,
                                                                       double collar);
};

}  // namespace zuruduve
