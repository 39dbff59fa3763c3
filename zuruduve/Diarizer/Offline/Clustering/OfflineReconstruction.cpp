/*
 * Turns window-level speaker activity into timed speaker segments. buildSegments lays the windows
 * on one frame grid, adds up their votes per cluster, estimates how many speakers are active in a
 * frame and gives that frame to the strongest clusters. Frames without usable votes can then be
 * reassigned by embedding their audio span, and runs of frames become segments. These pass through
 * mergeSegments and then sanitize, which hands over to excludeOverlaps when exclusive segments are
 * configured. buildSpeakerDatabase is a separate step over a segment list. The methods share just
 * the configuration and the logger.
 */
#include "zuruduve/Diarizer/Offline/Clustering/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "zuruduve/Diarizer/Offline/Clustering/ZeroVoteReembedder.hpp"

namespace zuruduve {

namespace {

// Far beyond any recording (about 50 days of 17 ms frames); larger grids are refused.
constexpr double kMaxGridFrames = 268435456.0;

// A run of consecutive grid frames held by one speaker. `end` is used for runs still open when the
// grid ends; a run closed earlier takes the time of the first frame without the speaker.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    std::int64_t frameCount;
};

// `format` must consume exactly one double; longer text is cut to 63 characters by snprintf.
std::string fixed(double value, const char* format) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// Stability matters for segments with equal starts: they keep their incoming order, so merging and
// overlap removal give repeatable results.
void stableSortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& seg, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double f = seg.frameDuration;
    // Written as a negation so that a NaN frame duration is refused as well as zero and negative
    // ones.
    if (seg.numChunks <= 0 || seg.numFrames <= 0 || !(f > 0)) return {};
    const std::size_t K = centroids.size();
    // At least one column is kept even without centroids, so label 0 can still produce segments,
    // named S1 and with an empty embedding.
    const std::size_t S = std::max<std::size_t>(K, 1);
    const auto chunks = static_cast<std::size_t>(seg.numChunks);
    // A window without a stored offset is placed as if windows lay end to end: with 10 s windows,
    // window 3 starts at 30 s.
    auto offsetOf = [&](std::size_t c) {
        return c < seg.chunkOffsets.size() ? seg.chunkOffsets[c]
                                           : config_.segmentation.windowDurationSeconds * static_cast<double>(c);
    };
    double end = 0;
    bool finite = true;
    for (std::size_t c = 0; c < chunks; ++c) {
        const double e = offsetOf(c) + static_cast<double>(seg.numFrames) * f;
        if (!std::isfinite(e)) finite = false;
        else end = std::max(end, e);
    }
    // The size is checked as a double before the cast, since converting an infinite or oversized
    // double to an integer is undefined. The limit also covers frames times speakers: 4 speakers
    // leave room for 67108864 frames.
    const double gridFrames = std::ceil(end / f);
    if (!finite || !std::isfinite(gridFrames) || gridFrames > kMaxGridFrames ||
        gridFrames * static_cast<double>(S) > kMaxGridFrames) {
        logger_.warning("Segmentation extent out of range; no segments built");
        return {};
    }
    const auto G = std::max<std::size_t>(static_cast<std::size_t>(gridFrames), 1);

    // Grids are stored row by row, so cluster k of frame g sits at g * S + k.
    std::vector<double> activationSum(G * S, 0.0);
    std::vector<std::int32_t> activationCount(G * S, 0);
    std::vector<double> weightSum(G, 0.0);
    std::vector<std::int32_t> contributions(G, 0);
    std::vector<double> slotMax(S);
    // Stands in for a window without a label row. Its negative labels cast no vote, yet the
    // window's weights still count towards the number of speakers.
    const std::vector<std::int64_t> noLabels(static_cast<std::size_t>(std::max<std::int64_t>(seg.numSpeakers, 0)), -2);

    for (std::size_t c = 0; c < chunks && c < seg.speakerWeights.size(); ++c) {
        const auto& frames = seg.speakerWeights[c];
        if (frames.empty()) continue;
        const auto& labels = c < hardClusters.size() ? hardClusters[c] : noLabels;
        const double offset = offsetOf(c);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Local frame i goes to the nearest grid frame: offset 1.0 s, f 0.5 and i 3 give 2.5 /
            // 0.5 = 5. The clamp keeps rounding at the end of the grid from writing past the last
            // row.
            const double pos = std::round((offset + static_cast<double>(i) * f) / f);
            const auto g = static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(G - 1)));
            const auto& w = frames[i];
            std::fill(slotMax.begin(), slotMax.end(), 0.0);
            const std::size_t locals = std::min(labels.size(), w.size());
            // Two local speakers may carry the same cluster. Taking the larger weight gives a
            // window one vote per cluster: 0.6 and 0.9 for cluster 2 count as 0.9, not 1.5.
            for (std::size_t j = 0; j < locals; ++j) {
                const std::int64_t label = labels[j];
                if (label < 0 || static_cast<std::size_t>(label) >= S) continue;
                const double v = w[j];
                if (v > slotMax[static_cast<std::size_t>(label)]) slotMax[static_cast<std::size_t>(label)] = v;
            }
            // Weights of unlabelled local speakers are included here, because this sum measures
            // how many people talk at once, not who they are.
            double s = 0;
            for (float v : w) s += static_cast<double>(v);
            weightSum[g] += s;
            contributions[g] += 1;
            // Only positive votes raise the count, so the mean below is taken over windows that
            // heard the cluster, not over all windows covering the frame.
            for (std::size_t k = 0; k < S; ++k)
                if (slotMax[k] > 0) {
                    activationSum[g * S + k] += slotMax[k];
                    activationCount[g * S + k] += 1;
                }
        }
    }

    // The mean feeds the quality score, while ranking uses the sum. Two windows voting 0.5 (sum
    // 1.0) outrank one voting 0.8, yet score 0.5 for quality.
    std::vector<double> mean(G * S, 0.0);
    for (std::size_t e = 0; e < G * S; ++e)
        if (activationCount[e] > 0) mean[e] = activationSum[e] / activationCount[e];

    // The count can exceed neither the local speakers a window can hold nor the clusters to choose
    // from.
    const auto maxCount = static_cast<std::int64_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(seg.numSpeakers, 0)), S));
    std::vector<std::int64_t> speakerCount(G, 0);
    std::map<std::int64_t, std::size_t> histogram;
    for (std::size_t g = 0; g < G; ++g) {
        if (contributions[g] <= 0) continue;
        // Average total weight per window, rounded: three windows adding up to 4.2 give 1.4 and so
        // 1 speaker. In the default rounding mode ties go to the even number, so 2.5 becomes 2.
        // NaN is turned into 0 before the integer cast.
        const double r = std::nearbyint(weightSum[g] / contributions[g]);
        const std::int64_t n = std::isnan(r) ? 0 : static_cast<std::int64_t>(std::clamp(r, 0.0, static_cast<double>(maxCount)));
        speakerCount[g] = n;
        ++histogram[n];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frames);
        }
        logger_.debug("Speaker-count histogram " + text);
    }

    std::vector<std::vector<std::int64_t>> frameSpeakers(G);
    std::vector<std::size_t> order(S);
    for (std::size_t g = 0; g < G; ++g) {
        const std::int64_t n = speakerCount[g];
        if (n < 1) continue;
        // The order is reset for each frame because the stable sort settles ties by position, and
        // thus by lower cluster index. With sums 0.2, 0.9, 0.9 and two speakers the frame gets
        // clusters 1 and 2; with sums all zero it gets clusters 0 and 1.
        std::iota(order.begin(), order.end(), 0);
        const double* row = activationSum.data() + g * S;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row[a] > row[b]; });
        const std::size_t take = std::min(S, static_cast<std::size_t>(n));
        frameSpeakers[g].reserve(take);
        for (std::size_t i = 0; i < take; ++i) frameSpeakers[g].push_back(static_cast<std::int64_t>(order[i]));
    }

    // K >= 1 makes S equal to K, so the columns of the copied sums line up with the centroids.
    // This must run before segments are formed, as it rewrites frameSpeakers in place.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && K >= 1) {
        std::vector<std::vector<double>> sums(G);
        for (std::size_t g = 0; g < G; ++g)
            sums[g].assign(activationSum.begin() + static_cast<std::ptrdiff_t>(g * S),
                           activationSum.begin() + static_cast<std::ptrdiff_t>((g + 1) * S));
        applyZeroVoteReembed(frameSpeakers, speakerCount, sums, f, centroids, spanEmbedder);
    }

    const std::size_t embeddingLength = K > 0 ? centroids[0].size() : 0;
    std::vector<TimedSpeakerSegment> segments;
    // Closes a run as a segment. Speaker names are one-based, so cluster 0 becomes S1, and quality
    // is the average of the run's frame means, limited to 0 to 1. An index without a centroid gets
    // zeros of the centroid length.
    auto emit = [&](std::int64_t k, double start, double stop, const Accumulator& acc) {
        std::vector<float> embedding;
        if (k >= 0 && static_cast<std::size_t>(k) < K) {
            const auto& cen = centroids[static_cast<std::size_t>(k)];
            embedding.assign(cen.begin(), cen.end());
        } else {
            embedding.assign(embeddingLength, 0.0f);
        }
        const double quality = acc.frameCount > 0 ? acc.scoreSum / static_cast<double>(acc.frameCount) : 0.0;
        segments.emplace_back("S" + std::to_string(k + 1), std::move(embedding), static_cast<float>(start),
                              static_cast<float>(stop), clamp01(quality));
    };
    // Ordered by speaker, so runs closed together come out in ascending speaker number.
    std::map<std::int64_t, Accumulator> open;
    // Each frame first closes the runs whose speaker is gone, then extends or opens the rest. With
    // f 0.5, a speaker in frames 2 to 4 opens at 1.0 s and is closed by frame 5 at 2.5 s.
    for (std::size_t g = 0; g < G; ++g) {
        const double t = f * static_cast<double>(g);
        const auto& speakers = frameSpeakers[g];
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(speakers.begin(), speakers.end(), it->first) == speakers.end()) {
                emit(it->first, it->second.start, t, it->second);
                // erase returns the next entry; advancing the erased iterator would be invalid.
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::int64_t k : speakers) {
            // A frame assigned to a speaker without votes there adds 0 but is still counted, which
            // lowers the quality of the run.
            const double m = (k >= 0 && static_cast<std::size_t>(k) < S) ? mean[g * S + static_cast<std::size_t>(k)] : 0.0;
            auto it = open.find(k);
            if (it != open.end()) {
                it->second.end = t + f;
                it->second.scoreSum += m;
                it->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{t, t + f, m, 1});
            }
        }
    }
    // Speakers active in the last grid frame have no later frame to close them.
    for (const auto& [k, acc] : open) emit(k, acc.start, acc.end, acc);

    // The larger of the two settings decides which pauses are bridged. Merging comes before the
    // length filter, so short pieces of one turn can join up before they are measured.
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Compares neighbours in start order only. A segment of another speaker starting between two of
// the same speaker keeps them apart, however small their gap is. Overlapping segments have a
// negative gap, which passes any threshold of zero or more.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    if (segments.empty()) return {};
    stableSortByStart(segments);
    std::vector<TimedSpeakerSegment> out;
    TimedSpeakerSegment current = segments[0];
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
        if (next.speakerId() == current.speakerId() && gap <= gapThreshold) {
            const double a = static_cast<double>(current.endTimeSeconds() - current.startTimeSeconds());
            const double b = static_cast<double>(next.endTimeSeconds() - next.startTimeSeconds());
            const double qa = current.qualityScore(), qb = next.qualityScore();
            // Quality is weighted by duration: 3 s at 0.8 and 1 s at 0.4 give 2.8 / 4 = 0.7. Two
            // segments of zero length take the plain average, avoiding a division by zero.
            const double q = a + b > 0 ? (a * qa + b * qb) / (a + b) : (qa + qb) / 2.0;
            // The later start may still end earlier, hence the maximum. The embedding stays that
            // of the first segment.
            current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                          std::max(current.endTimeSeconds(), next.endTimeSeconds()), clamp01(q));
        } else {
            out.push_back(current);
            current = next;
        }
    }
    out.push_back(current);
    return out;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    stableSortByStart(segments);
    // The stricter of the two minimum lengths applies.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& s : segments)
        if (s.endTimeSeconds() - s.startTimeSeconds() >= minimum) kept.push_back(std::move(s));
    if (config_.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
    return kept;
}

// Expects segments sorted by start, as sanitize delivers them. Earlier segments win: a later one
// loses the part covered by the last kept segment and is dropped if nothing, or too little, is
// left.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& s : segments) {
        // After a segment ending at 5.0, one from 4.0 to 8.0 with quality 0.8 is cut to 5.0 to
        // 8.0. Three quarters of it remain, so its quality becomes 0.6.
        const float u = kept.empty() ? s.startTimeSeconds() : std::max(s.startTimeSeconds(), kept.back().endTimeSeconds());
        const float end = s.endTimeSeconds();
        if (!(end > u) || !(end - u >= minimum)) continue;
        const float whole = end - s.startTimeSeconds();
        const float factor = whole <= 0 ? 1.0f : (end - u) / whole;
        const float q = std::clamp(s.qualityScore() * factor, 0.0f, 1.0f);
        kept.emplace_back(s.speakerId(), s.embedding(), u, end, q);
    }
    return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, std::size_t>> sums;
    for (const auto& s : segments) {
        // The first segment of a speaker seeds the sum with its embedding and fixes its length;
        // later ones are added to it. Each segment weighs the same whatever its duration, and the
        // count is at least 1 before the division below.
        auto [it, fresh] = sums.try_emplace(s.speakerId(), s.embedding(), 0);
        if (!fresh) {
            auto& sum = it->second.first;
            for (std::size_t i = 0; i < sum.size() && i < s.embedding().size(); ++i) sum[i] += s.embedding()[i];
        }
        ++it->second.second;
    }
    std::map<std::string, std::vector<float>> db;
    for (auto& [id, entry] : sums) {
        const float inv = 1.0f / static_cast<float>(entry.second);
        for (float& v : entry.first) v *= inv;
        db.emplace(id, std::move(entry.first));
    }
    return db;
}

// Reassigns frame runs found by ZeroVoteReembedder to the cluster chosen from the embedding of
// their audio. Runs that give no embedding or no choice keep the clusters they had.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums, double f,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, f,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& run : runs) {
        // Bounds are grid frames with the upper one excluded: 20 to 30 with f 0.5 covers 10 s to
        // 15 s.
        const double a = f * static_cast<double>(run.lowerBound);
        const double b = f * static_cast<double>(run.upperBound);
        const std::string span = "[" + fixed(a, "%.2f") + "s\u2013" + fixed(b, "%.2f") + "s]";
        std::optional<ZeroVoteReembedder::Assignment> chosen;
        if (auto embedding = spanEmbedder(a, b)) {
            std::vector<double> wide(embedding->begin(), embedding->end());
            chosen = ZeroVoteReembedder::assignment(wide, centroids);
        }
        if (!chosen) {
            logger_.warning("Zero-vote re-embed " + span + ": embedding failed; keeping tie-break assignment");
            continue;
        }
        // Replaces the whole list, so a frame that held two clusters is left with one.
        for (auto g = run.lowerBound; g < run.upperBound && static_cast<std::size_t>(g) < perFrameClusters.size(); ++g)
            perFrameClusters[static_cast<std::size_t>(g)] = {chosen->clusterIndex};
        std::string cosines;
        for (double c : chosen->cosines) {
            if (!cosines.empty()) cosines += ", ";
            cosines += fixed(c, "%.3f");
        }
        logger_.info("Zero-vote re-embed " + span + ": assigned S" + std::to_string(chosen->clusterIndex + 1) +
                     " (cosines [" + cosines + "])");
    }
}

}  // namespace zuruduve
