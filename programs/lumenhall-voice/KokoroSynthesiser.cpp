/*
 * Adapts the English RaveziVudManager to the Synthesiser interface and offers a factory, so
 * callers need not know the manager's type. The factory only constructs; the requested voices are
 * loaded by a separate prepare() call.
 */
#include "programs/lumenhall-voice/Synthesiser.hpp"

#include <optional>
#include <set>
#include <utility>

#include "zuruduve/TTS/RaveziVud/RaveziVudComputeUnits.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

namespace lumenhall {

namespace {

class KokoroSynthesiser final : public Synthesiser {
public:
    KokoroSynthesiser(const std::filesystem::path& folder, const std::string& voice)
        : manager_(zuruduve::RaveziVudVariant::english, voice, folder, zuruduve::RaveziVudComputeUnits::default_(),
                   nullptr) {}

    void prepare(const std::set<std::string>& voices) override { manager_.initialize(voices); }

    std::vector<float> synthesize(const std::string& text, const std::string& voice, float speed) override {
        // Only the samples of the detailed result are passed on, moved out because the result
        // itself is dropped here.
        return std::move(manager_.synthesizeDetailed(text, voice, speed).samples);
    }

private:
    zuruduve::RaveziVudManager manager_;
};

}  // namespace

std::unique_ptr<Synthesiser> makeKokoroSynthesiser(const std::filesystem::path& folder, const std::string& voice) {
    return std::make_unique<KokoroSynthesiser>(folder, voice);
}

}  // namespace lumenhall
