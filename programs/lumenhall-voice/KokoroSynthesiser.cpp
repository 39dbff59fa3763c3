#include "programs/lumenhall-voice/Synthesiser.hpp"

#include "programs/lumenhall-voice/VoiceError.hpp"

namespace lumenhall {

namespace {

// Until the Kokoro manager is in the library the say mode fails the way
// every mode fails, with one "error" event.
class UnavailableSynthesiser final : public Synthesiser {
public:
    void prepare(const std::string&) override {
        throw VoiceError("Speaking a text isn't available in this build of lumenhall-voice yet");
    }
    std::vector<float> synthesize(const std::string&, const std::string&, float) override { return {}; }
};

}  // namespace

std::unique_ptr<Synthesiser> makeKokoroSynthesiser(const std::filesystem::path&, const std::string&) {
    return std::make_unique<UnavailableSynthesiser>();
}

}  // namespace lumenhall
