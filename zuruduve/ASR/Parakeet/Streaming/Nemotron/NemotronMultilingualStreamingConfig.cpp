/*
 * Builds a configuration from a metadata file and turns a language code into a prompt id. Loading
 * starts from default values, takes each key through the reader, and checks sizes and ids as it
 * goes, so a config is returned only once the checks have passed. The prompt dictionary and the
 * tag set are each replaced whole or left at their defaults. The lookup afterwards uses only that
 * loaded value, trying looser and looser spellings of the code before it settles for the default
 * prompt.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"

namespace zuruduve {

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(
    const std::filesystem::path& metadataFile) {
    const NemotronMetadataReader reader(metadataFile, "multilingual metadata.json");
    const NemotronMultilingualStreamingConfig fallback;
    NemotronMultilingualStreamingConfig config;
    reader.readGeometry(config, fallback, true);

    // Each value is checked straight after it is read, fallback included, so an error names the
    // key it belongs to.
    config.numPrompts = reader.integer("num_prompts", fallback.numPrompts);
    reader.checkSize("num_prompts", config.numPrompts);
    config.defaultPromptId = reader.integer("default_prompt_id", fallback.defaultPromptId);
    reader.checkId("default_prompt_id", config.defaultPromptId);

    const nlohmann::json& document = reader.document();
    // The entries are gathered aside, so one value that is not integral leaves the default
    // dictionary untouched instead of half replaced. An empty object counts as valid and empties
    // the dictionary; every language then gets the default prompt.
    if (const auto it = document.find("prompt_dictionary"); it != document.end() && it->is_object()) {
        std::map<std::string, std::int64_t> prompts;
        bool allIntegral = true;
        for (const auto& [language, value] : it->items()) {
            const auto id = NemotronMetadataReader::integral(value);
            if (!id) {
                allIntegral = false;
                break;
            }
            prompts[language] = *id;
        }
        if (allIntegral) config.promptDictionary = std::move(prompts);
    }
    // Runs on whichever dictionary was kept. The stream state holds the current prompt id in 32
    // bits, so a wider id must not get through.
    for (const auto& [language, id] : config.promptDictionary) reader.checkId("prompt_dictionary", id);

    // Same all-or-nothing rule as for the prompts, but the default here is an empty set. Duplicate
    // ids merge.
    if (const auto it = document.find("lang_tag_token_ids"); it != document.end() && it->is_array()) {
        std::set<std::int64_t> tags;
        bool allIntegral = true;
        for (const auto& value : *it) {
            const auto id = NemotronMetadataReader::integral(value);
            if (!id) {
                allIntegral = false;
                break;
            }
            tags.insert(*id);
        }
        if (allIntegral) config.langTagTokenIds = std::move(tags);
    }
    for (const std::int64_t id : config.langTagTokenIds) reader.checkId("lang_tag_token_ids", id);
    return config;
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
        const auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    // The exact spelling goes first, so a key that itself contains "_" or unusual letter case can
    // still be reached.
    if (const auto id = lookup(*language)) return *id;
    std::string dashed = *language;
    for (char& c : dashed)
        if (c == '_') c = '-';
    if (const auto id = lookup(dashed)) return *id;

    // At most two parts: leading dashes are skipped, and everything after
    // the first dash that ends a part is the second part.
    std::vector<std::string> parts;
    // For example, "zh_Hant_TW" has become "zh-Hant-TW" and splits into "zh" and "Hant-TW". A code
    // made only of dashes yields no parts and ends at the default prompt.
    std::size_t start = dashed.find_first_not_of('-');
    if (start != std::string::npos) {
        // Without a further dash this is npos, and the substr below then takes the whole rest. A
        // trailing dash, as in "de-", adds no second part.
        const std::size_t dash = dashed.find('-', start);
        parts.push_back(dashed.substr(start, dash - start));
        if (dash != std::string::npos && dash + 1 < dashed.size()) parts.push_back(dashed.substr(dash + 1));
    }
    if (parts.empty()) return defaultPromptId;
    const std::string languagePart = platform::system::unicode::toLower(parts[0]);
    // "PT_br" is tried here as "pt-BR"; if that is no key, "pt" alone is tried next.
    if (parts.size() == 2)
        if (const auto id = lookup(languagePart + "-" + platform::system::unicode::toUpper(parts[1]))) return *id;
    if (const auto id = lookup(languagePart)) return *id;
    return defaultPromptId;
}

}  // namespace zuruduve
