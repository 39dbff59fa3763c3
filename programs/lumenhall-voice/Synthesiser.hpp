#pragma once
// What the program needs of a speech synthesiser: one preparation step
// (download when missing, load the voices) and one line of text turned into
// 24 kHz mono samples. Kokoro is the one the program uses; tests put their own in.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumenhall {

class Synthesiser {
public:
    virtual ~Synthesiser() = default;

    // Fetches what is missing and loads it, with `voices` ready to speak
    // (the default voice loads on first use when it is not among them).
    // Throws an error that describes the failure in one line.
    virtual void prepare(const std::set<std::string>& voices) = 0;
    // `text` spoken with `voice` at `speed` (1.0 is normal): mono samples at
    // 24 kHz, possibly none. Throws when the voice or a stage fails.
    virtual std::vector<float> synthesize(const std::string& text, const std::string& voice, float speed) = 0;
};

// Kokoro's English synthesiser over the models in `folder`, `voice` its
// default voice. Touches nothing before prepare().
std::unique_ptr<Synthesiser> makeKokoroSynthesiser(const std::filesystem::path& folder, const std::string& voice);

}  // namespace lumenhall
