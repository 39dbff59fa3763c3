#include "tests/support/PlantedSpeech.hpp"

#include <algorithm>
#include <random>

namespace testsupport {

namespace {

constexpr int kFirstContinuation = 50;
const char* const kContinuations[] = {"s", "ing", "ed", "er", "ly", "al", "ment", "ness"};

}  // namespace

std::map<int, std::string> PlantedSpeech::pieces() {
    std::map<int, std::string> p;
    for (int i = 0; i < 8; ++i) p[kFirstContinuation + i] = kContinuations[i];
    return p;
}

std::string PlantedSpeech::textOf(const std::vector<std::int64_t>& ids, zuruduve::AsrModelVersion version) {
    static const auto extra = pieces();
    std::string joined;
    for (std::int64_t id : ids) {
        const auto it = extra.find(static_cast<int>(id));
        joined += it != extra.end() ? it->second : SyntheticParakeet::defaultPiece(static_cast<int>(id), version);
    }
    std::string out;
    const std::string marker = "\u2581";
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, marker.size(), marker) == 0) {
            out += ' ';
            i += marker.size();
        } else {
            out += joined[i++];
        }
    }
    const auto b = out.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of(" \t") - b + 1);
}

PlantedSpeech PlantedSpeech::fromTokens(std::vector<PlantedToken> tokens, std::int64_t sampleCount,
                                        zuruduve::AsrModelVersion version) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const PlantedToken& a, const PlantedToken& b) { return a.frame < b.frame; });
    PlantedSpeech s;
    s.samples = SyntheticParakeet::audio(tokens, sampleCount, version);
    std::vector<std::int64_t> ids;
    for (const auto& t : tokens) ids.push_back(t.tokenId);
    s.text = textOf(ids, version);
    s.tokens = std::move(tokens);
    return s;
}

PlantedSpeech PlantedSpeech::make(std::int64_t sampleCount, unsigned seed, zuruduve::AsrModelVersion version) {
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int maxWord = std::min<int>(static_cast<int>(version.blankId()) - 1, 999);
    const std::int64_t frames = sampleCount / SyntheticParakeet::frameSamples;
    std::vector<PlantedToken> tokens;
    std::int64_t f = uniform(1, 4);
    int phrase = uniform(4, 14);
    while (f < frames) {
        // A word: one piece, sometimes a continuation right after it.
        const int word = uniform(100, maxWord);
        const std::int64_t d = uniform(1, 2);
        tokens.emplace_back(word, f, d, uniform(14, 20), SyntheticParakeet::anyContext);
        f += std::max<std::int64_t>(d, 2);
        if (f < frames && uniform(0, 4) == 0) {
            // Drawn one statement each: the order a call evaluates its
            // arguments in is the compiler's (GCC's differs between x86-64
            // and aarch64), and with it the speech. This is x86-64's order.
            const int level = uniform(14, 20);
            const int piece = uniform(0, 7);
            tokens.emplace_back(kFirstContinuation + piece, f, 1, level, SyntheticParakeet::anyContext);
            f += 2;
        }
        if (--phrase == 0) {
            if (version.isV3Family() && f < frames && uniform(0, 2) == 0) {
                tokens.emplace_back(7883, f, 1, 19, SyntheticParakeet::anyContext);
                f += 2;
            }
            f += uniform(6, 14);  // a pause of 0.5 to 1.1 s
            phrase = uniform(4, 14);
        } else {
            f += uniform(0, 3);
        }
    }
    // The final word follows the one before it, as real speech does: a
    // decoder that flushes the end of the audio hears it once, not again
    // after it was fed.
    if (tokens.size() > 1) tokens.back().context.reset();
    return fromTokens(std::move(tokens), sampleCount, version);
}

}  // namespace testsupport
