/*
 * Hands each request to a ChunkProcessor built for that call alone, so the transcriber itself
 * carries nothing from one request to the next.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/LongAudioTranscriber.hpp"

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

namespace zuruduve {

namespace {

// Overlapping chunks of 2 s, 1280 samples of mel context, no warm-up prefix.
class ChunkedLongAudioTranscriber final : public LongAudioTranscriber {
public:
    ASRResult process(AsrManager& manager, const Request& request) const override {
        const ChunkProcessor processor(request.source, request.totalSamples, AppLogger("ChunkProcessor"), 2.0, 1280,
                                       0);
        return processor.process(manager, request.startTime, request.progressHandler, request.language);
    }
};

}  // namespace

std::shared_ptr<const LongAudioTranscriber> defaultLongAudioTranscriber() {
    // Built on the first call, which C++ makes thread-safe, then shared by later callers; sharing
    // works because the class has no fields.
    static const auto instance = std::make_shared<const ChunkedLongAudioTranscriber>();
    return instance;
}

}  // namespace zuruduve
