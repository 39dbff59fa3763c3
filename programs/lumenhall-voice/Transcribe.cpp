/*
 * Turns one audio file into a single transcript event. The recogniser is loaded first, with
 * progress events on the way; then the file is resampled, padded if short and recognised, and the
 * trimmed text goes out with its length and the time taken. Ordinary failures end as one error
 * event and status 1, while a cancellation passes through to the caller.
 */
#include "programs/lumenhall-voice/Transcribe.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/ModelPreparation.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace lumenhall::Transcribe {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t sampleRate = 16000;

int fail(const std::string& message) {
    Output::emit(events::error(message, true));
    return 1;
}

void reportProgress(const zuruduve::DownloadProgress& progress) {
    Output::emit(events::progress("words", events::roundedFraction(progress.fractionCompleted)));
}

}  // namespace

std::int64_t roundedSeconds(std::size_t samples) {
    return static_cast<std::int64_t>(std::round(static_cast<double>(samples) / static_cast<double>(sampleRate)));
}

int run(const fs::path& file, const ModelPaths& models) {
    // Started before the models load, so the reported milliseconds cover loading as well as
    // recognition.
    const auto started = std::chrono::steady_clock::now();
    try {
        fs::create_directories(models.root);
        const auto recogniser = Models::loadRecogniser(models.asr(), reportProgress);

        auto unreadable = [&](const std::string& reason) {
            Output::log("couldn't read " + file.filename().string() + ": " + reason);
            return fail("this kind of recording can't be read on this Mac");
        };
        std::vector<float> samples;
        // Only decoding failures get the fixed message of unreadable(), with the detail in the
        // log; errors from the other steps reach the outer handler, which emits their own text.
        try {
            samples = zuruduve::AudioConverter().resampleAudioFile(file);
        } catch (const zuruduve::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            return unreadable(e.what());
        }
        // A header alone, or a stream cut before its first frame, is no recording.
        if (samples.empty()) return unreadable("the file holds no audio that can be decoded");
        // Taken before the padding, so that the event tells the recording's real length: 6400
        // samples are 0.4 s and round to 0, where the padded 16000 would give 1.
        const std::size_t length = samples.size();
        // The recogniser wants at least 0.3 s; a short recording is padded to one second.
        if (samples.size() < sampleRate) samples.resize(sampleRate, 0.0f);

        zuruduve::TdtDecoderState state(2);
        auto result = recogniser->transcribe(samples, state, std::nullopt);
        const auto text = platform::system::unicode::trimWhitespaceAndNewlines(result.text);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        Output::emit(events::transcript(text, roundedSeconds(length), static_cast<std::int64_t>(ms.count())));
        return 0;
    } catch (const zuruduve::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace lumenhall::Transcribe
