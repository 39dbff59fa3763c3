#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/LongAudioTranscriber.hpp"

#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve {

namespace {

// Stands in until the chunk processor is linked in here.
class UnavailableLongAudioTranscriber final : public LongAudioTranscriber {
public:
    ASRResult process(AsrManager&, const Request& request) const override {
        throw ASRError::processingFailed("Long-audio transcription of " + std::to_string(request.totalSamples) +
                                         " samples is not available in this build");
    }
};

}  // namespace

std::shared_ptr<const LongAudioTranscriber> defaultLongAudioTranscriber() {
    static const auto instance = std::make_shared<const UnavailableLongAudioTranscriber>();
    return instance;
}

}  // namespace zuruduve
