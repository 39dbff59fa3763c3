// The pronunciation data that ships inside the library.
#include "zuruduve/Shared/ResourceBundle.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"

namespace zuruduve {

// Fetches the lexicon and aux resources from a bundle, by default the library's own, and passes
// their bytes to the shared loader, throwing if either is absent.
LuxTtsG2p::LuxTtsG2p() : LuxTtsG2p(ResourceBundle::library()) {}

LuxTtsG2p::LuxTtsG2p(const ResourceBundle& bundle) {
    const auto lexicon = bundle.data("luxtts_en_us_lexicon.tsv", "zz");
    const auto aux = bundle.data("luxtts_en_us_g2p_aux", "json");
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    const auto text = [](std::span<const std::uint8_t> bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // The lexicon is inflated into its own string and the aux text copied, so the tables hold no
    // views of these bytes.
    data_ = load(text(*lexicon), [&] { return std::string(text(*aux)); });
}

}  // namespace zuruduve
