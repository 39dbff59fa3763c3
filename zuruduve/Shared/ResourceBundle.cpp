#include "zuruduve/Shared/ResourceBundle.hpp"

#include <utility>

// The build passes the folder of the bundled files and a digest of their
// contents; the digest only makes a changed file change this object's
// compile command, so that no compiler cache hands back stale bytes.
#ifndef ZURUDUVE_LUXTTS_RESOURCES_DIR
#error "ZURUDUVE_LUXTTS_RESOURCES_DIR must name the folder of the bundled LuxTTS files"
#endif
#ifndef ZURUDUVE_RESOURCES_DIGEST
#error "ZURUDUVE_RESOURCES_DIGEST must be set by the build"
#endif

// Each file is assembled into read-only data between two hidden symbols, so
// the bytes cost no compile time and are mapped with the library's code.
#define ZURUDUVE_EMBED(symbol, path)                                \
    __asm__(".pushsection .rodata." #symbol ",\"a\",@progbits\n"    \
            ".balign 16\n"                                          \
            ".globl " #symbol "\n"                                  \
            ".hidden " #symbol "\n"                                 \
            #symbol ":\n"                                           \
            ".incbin \"" path "\"\n"                                \
            ".globl " #symbol "_end\n"                              \
            ".hidden " #symbol "_end\n"                             \
            #symbol "_end:\n"                                       \
            ".popsection\n");                                       \
    extern "C" __attribute__((visibility("hidden"))) const std::uint8_t symbol[]; \
    extern "C" __attribute__((visibility("hidden"))) const std::uint8_t symbol##_end[]

ZURUDUVE_EMBED(zuruduve_resource_luxtts_lexicon, ZURUDUVE_LUXTTS_RESOURCES_DIR "/luxtts_en_us_lexicon.tsv.zz");
ZURUDUVE_EMBED(zuruduve_resource_luxtts_aux, ZURUDUVE_LUXTTS_RESOURCES_DIR "/luxtts_en_us_g2p_aux.json");

namespace zuruduve {

namespace {

std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

ResourceBundle::ResourceBundle(std::vector<Resource> resources) : resources_(std::move(resources)) {}

const ResourceBundle& ResourceBundle::library() {
    static const ResourceBundle bundle({
        {"luxtts_en_us_lexicon.tsv", "zz",
         between(zuruduve_resource_luxtts_lexicon, zuruduve_resource_luxtts_lexicon_end)},
        {"luxtts_en_us_g2p_aux", "json", between(zuruduve_resource_luxtts_aux, zuruduve_resource_luxtts_aux_end)},
    });
    return bundle;
}

std::optional<std::span<const std::uint8_t>> ResourceBundle::data(std::string_view name,
                                                                   std::string_view extension) const {
    for (const Resource& r : resources_)
        if (r.name == name && r.extension == extension) return r.bytes;
    return std::nullopt;
}

}  // namespace zuruduve

// Keeps the digest in the object so that the preprocessed text, too, differs
// when a bundled file does.
[[maybe_unused]] static constexpr const char* kResourcesDigest = ZURUDUVE_RESOURCES_DIGEST;
