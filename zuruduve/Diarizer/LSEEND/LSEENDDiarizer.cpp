/*
 * Runs queued audio through the model in steps and hands the resulting speaker probabilities to
 * the timeline. Streaming, whole-recording and enrolment calls meet in flush(), which pulls
 * windows from session_, predicts on each and adds the gathered rows in one update. session_
 * carries the stream's queues and recurrent state, while framesFedToModel_ tracks how much of the
 * warm-up has passed, so the two have to be reset or rolled back together. A model must be
 * attached before audio is accepted, and the end of a stream is drained with silence before the
 * last flush.
 */
#include "zuruduve/Diarizer/LSEEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"

namespace zuruduve {

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))) {
    // Built in the body because timeline_ is declared before timelineConfig_: in the initialiser
    // list it would read a configuration not yet constructed.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    // The counters still hold their defaults here, so attach() is enough and the resets of
    // initialize() are not needed.
    attach(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, ml::MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model->metadata();
    auto provider = std::make_unique<LSEENDFeatureProvider>(m);
    // Works on a copy, so the caller's other settings carry over while slot count and frame
    // duration come from the model.
    DiarizerTimelineConfig config = timelineConfig_;
    config.numSpeakers = m.maxSpeakers();
    config.frameDurationSeconds = m.frameDurationSeconds();
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    // Nothing has changed up to here.
    session_ = std::move(provider);
    // The reference m stays valid: moving the pointer transfers ownership and leaves the model
    // itself in place.
    model_ = std::move(model);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = m.sampleRate();
    // The reciprocal of the frame duration: 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds());
    numSpeakers_ = m.maxSpeakers();
    isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    attach(std::move(model));
    session_->reset();
    // attach() leaves the stream counters alone. A count left from an earlier stream would make
    // the new model's warm-up frames look like real output.
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                ml::MLComputeUnits computeUnits, DownloadProgressHandler progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits,
                                                std::move(progressHandler)));
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    // A null timeline is ignored, which keeps timeline_ non-null for the methods that dereference
    // it without a check.
    if (timeline) timeline_ = std::move(timeline);
}

void LSEENDDiarizer::requireModel() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

// ---- Streaming ------------------------------------------------------------

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the model check, so it is accepted even when nothing is attached.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames,
                                                            const ProgressCallback& progressCallback) {
    requireModel();
    const LSEENDMetadata& m = model_->metadata();
    // Audio samples covered by one step. With a hop of 160, subsampling 8 and 5 output frames per
    // step this is 6400.
    const std::int64_t samplesPerStep = m.hopLength() * m.subsampling() * m.chunkSize();
    // Taken once, before the loop, as the basis for the progress total. It counts converted
    // windows only, so callers convert their audio before they get here.
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * samplesPerStep;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(ready * m.maxSpeakers() * m.chunkSize()));
    std::int64_t steps = 0;
    try {
        for (;;) {
            // Before the window is taken: a cancelled call leaves it queued.
            platform::system::checkCancellation();
            LSEENDInput* input = session_->emitNextChunk();
            if (!input) break;
            if (recordFrames) {
                // Overrides the provider's own count with one based on recorded frames. With
                // convDelay 9 and chunkSize 4 successive steps drop 4, 4, 1 and then 0 frames.
                // Without recording, the count set by emitNextChunk() stands.
                input->setWarmupFrames(
                    std::min(m.chunkSize(), std::max<std::int64_t>(0, m.convDelay() - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize();
            }
            // Must finish before the next emitNextChunk(), which refills the same input object.
            const std::vector<float> rows = model_->predict(*input);
            probabilities.insert(probabilities.end(), rows.begin(), rows.end());
            steps += 1;
            // Called after the step's rows are stored, so an exception from the callback still
            // lets the handler below save them.
            if (progressCallback) progressCallback(steps * samplesPerStep, total, steps);
        }
    } catch (...) {
        // The steps run before the failure advanced the recurrent state for
        // good: their frames belong on the timeline, or they are lost. Rows
        // gathered without recording (an enrolment sample) are not stream frames.
        if (recordFrames && !probabilities.empty()) {
            try {
                timeline_->addPredictions(std::move(probabilities), {});
            } catch (...) {
                // The step's own failure is the one to report.
            }
        }
        // The inner handler has ended by now, so this rethrows the original exception with its
        // type intact.
        throw;
    }
    // Empty when no window was ready or when the steps gave only warm-up frames; the timeline is
    // then left untouched.
    if (probabilities.empty()) return std::nullopt;
    // Rows of an enrolment sample land here too. enrollSpeaker() removes them again, by rollback
    // or by resetting the timeline.
    return timeline_->addPredictions(std::move(probabilities), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, nullptr); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A repeated call returns nothing and adds no second stretch of silence.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, nullptr);
    timeline_->finalize();
    // Set last, so a call that throws does not make the next one return early.
    finalized_ = true;
    return update;
}

// Starts a new stream on the same model. Unlike beginCompleteRun(), it works without a model and
// does not keep enrolled speakers.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

// Detaches the model but leaves timeline_ and timelineConfig_, so earlier results stay readable.
// Pointers obtained from session() are invalid afterwards.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

// ---- Whole recordings -----------------------------------------------------

void LSEENDDiarizer::beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers) {
    requireModel();
    // A timeline holding only enrolled speakers keeps them; one left with
    // segments by an earlier run drops its speakers.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    // keep had to be worked out before this call, since it depends on the segments being cleared
    // here.
    timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::finishCompleteRun(bool finalizeOnCompletion,
                                                                    const ProgressCallback& progressCallback) {
    // Relies on beginCompleteRun() having checked the model. Without finalizing, audio short of a
    // full step stays queued and the stream can be continued.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    (void)flush(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    // The live object, not a copy: the next reset or run changes what the caller holds.
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    beginCompleteRun(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    // Comes before decoding because it guarantees session_ for the next line. A file that fails to
    // decode therefore leaves the previous stream and segments already cleared.
    beginCompleteRun(keepingEnrolledSpeakers);
    const std::vector<float> samples = session_->converter().resampleAudioFile(audioFileURL);
    // The converter already delivers the model's rate, so no source rate is passed and nothing is
    // resampled twice.
    session_->enqueueAudio(samples, std::nullopt, true);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

// ---- Enrolment ------------------------------------------------------------

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    // Both snapshots precede the draining of pending audio, so a refused enrolment gives the
    // stream back its queued samples and recurrent state.
    const LSEENDFeatureProvider::Snapshot providerSnapshot = session_->takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;
    auto rollBack = [&] {
        session_->rollback(providerSnapshot, false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesBefore;
    };

    if (timeline_->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    // The pending stream is finished first, so its audio cannot colour the sample.
    session_->drainRightContextWithSilence(true);
    (void)flush(true, nullptr);

    // With a name given, only slots whose speaker already has one count as taken, so an unnamed
    // speaker can receive it. Without a name, every known speaker's slot is taken.
    std::set<std::int64_t> taken;
    for (const auto& [slot, speaker] : timeline_->speakers())
        if (!name || speaker->name()) taken.insert(slot);

    // Conversion is left to the drain below, which turns sample and silence into features in one
    // pass.
    session_->enqueueAudio(samples, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    const auto update = flush(false, nullptr);
    // No finalized speech means no slot to choose. This also guarantees that speech has an entry
    // when begin() is dereferenced.
    if (!update || update->finalizedSegments.empty()) {
        rollBack();
        return nullptr;
    }

    // Ascending slots: between equal speech the lowest slot wins.
    std::map<std::int64_t, float> speech;
    auto tally = [&](const std::vector<DiarizerSegment>& segments) {
        // Sums seconds per slot: frames 20 to 35 at 0.1 s add 1.5.
        for (const auto& s : segments)
            speech[s.speakerIndex] += s.frameDurationSeconds() * static_cast<float>(s.endFrame - s.startFrame);
    };
    tally(update->finalizedSegments);
    tally(update->tentativeSegments);

    std::int64_t chosen = speech.begin()->first;
    // A free slot beats a taken one whatever the speech; otherwise more speech wins. With slot 0
    // taken at 6.0 s, slot 2 free at 0.5 s and slot 3 free at 1.2 s, the choice moves from 0 to 2
    // to 3.
    for (const auto& [slot, seconds] : speech) {
        if (slot == chosen) continue;
        const bool slotTaken = taken.count(slot) > 0;
        const bool chosenTaken = taken.count(chosen) > 0;
        if (slotTaken != chosenTaken) {
            if (!slotTaken) chosen = slot;
        } else if (seconds > speech[chosen]) {
            chosen = slot;
        }
    }

    // Because free slots win, this is reached only when every slot that spoke already has a name.
    if (name && !overwritingAssignedSpeakerName && taken.count(chosen)) {
        rollBack();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(name, chosen);
    if (!speaker) {
        rollBack();
        return nullptr;
    }
    // Drops the sample's segments but keeps the speakers. session_ is not reset, so the recurrent
    // state and running mean built from the sample carry into the following audio, whose first
    // convDelay frames are dropped again as warm-up.
    timeline_->reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace zuruduve
