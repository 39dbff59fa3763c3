/*
 * Turns text into fixed-width rows of table ids plus a mask marking the positions in use. For each
 * text, encode checks the language, runs preprocess to normalise and tag it, then looks up every
 * scalar that fits in indexer, which decodeIndexer can produce from JSON. The steps in preprocess
 * depend on their order, since later ones tidy up what earlier ones leave behind. The mask is
 * built from the same capped lengths as the id rows, so the two agree position by position.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Regex.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Makes one left-to-right pass and does not search inserted text again, so a replacement that
// contains the searched text cannot loop. Matches formed by the replacement itself need another
// call.
void replaceAll(std::string& text, const std::string& found, const std::string& by) {
    if (found.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(found, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += by;
        pos = hit + found.size();
    }
    // found is not empty, so any hit moves pos past 0; a zero here means there was nothing to
    // replace.
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// The second range holds the regional indicators, which form flags in pairs. U+1F650 to U+1F67F
// lies between the last two ranges and is kept.
bool dropped(char32_t c) {
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F680 && c <= 0x1FAFF);
}


const char* const kSpaces = "\\s+";
const char* const kClosing =
    "[.!?;:,'\"\\u201C\\u201D\\u2018\\u2019)\\]}\\u2026\\u3002\\u300D\\u300F\\u3011\\u3009\\u300B\\u203A\\u00BB]$";

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(const std::string& input, const std::string& lang) {
    // 1-2: compatibility decomposition, then emoji and flags go.
    std::vector<char32_t> scalars = unicode::scalars(unicode::nfkd(input));
    scalars.erase(std::remove_if(scalars.begin(), scalars.end(), dropped), scalars.end());
    std::string text = unicode::fromScalars(scalars);

    // 3-5: literal replacements, row by row.
    static const std::pair<const char*, const char*> kReplacements[] = {
        {"\u2013", "-"},  {"\u2011", "-"},  {"\u2014", "-"},  {"_", " "},      {"\u201C", "\""}, {"\u201D", "\""},
        {"\u2018", "'"},  {"\u2019", "'"},  {"\u00B4", "'"},  {"`", "'"},      {"[", " "},       {"]", " "},
        {"|", " "},       {"/", " "},       {"#", " "},       {"\u2192", " "}, {"\u2190", " "},  {"\u2665", ""},
        {"\u2606", ""},   {"\u2661", ""},   {"\u00A9", ""},   {"\\", ""},      {"@", " at "},    {"e.g.,", "for example, "},
        {"i.e.,", "that is, "}, {" ,", ","}, {" .", "."},     {" !", "!"},     {" ?", "?"},      {" ;", ";"},
        {" :", ":"},      {" '", "'"},
    };
    // Each row sees the result of the rows before it: "a_!" first becomes "a !" and then "a!".
    // Moving the " !" row ahead of the "_" row would leave the space in.
    for (const auto& [found, by] : kReplacements) replaceAll(text, found, by);

    // 7: doubled quotes collapse.
    for (const char* pair : {"\"\"", "''", "``"}) {
        // One pass halves a run, so the search repeats until no pair is left: four quotes become
        // two, then one. Every pass shortens the text, so the loop ends.
        const std::string one(1, pair[0]);
        while (text.find(pair) != std::string::npos) replaceAll(text, pair, one);
    }

    // 8-10.
    if (const auto* spaces = supertonic3regex::compiled(kSpaces)) text = spaces->replaceAll(text, " ");
    // Trimming comes before the closing test, which looks only at the last character; a trailing
    // space would hide the punctuation and add a second mark.
    text = unicode::trimWhitespaceAndNewlines(text);
    if (!text.empty()) {
        if (const auto* closing = supertonic3regex::compiled(kClosing); closing && !closing->contains(text)) text += ".";
    }
    // The tags go on last because the replacements above turn "/" into a space and would break the
    // closing tag. "Hello" with "en" gives "<en>Hello.</en>"; empty text gets the tags but no
    // period.
    return "<" + lang + ">" + text + "</" + lang + ">";
}

// Lengths {3} with maxLen 5 give one text holding the single row 1, 1, 1, 0, 0.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                                std::int64_t maxLen) {
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
    std::vector<std::vector<std::vector<float>>> out;
    out.reserve(lengths.size());
    for (std::int64_t length : lengths) {
        std::vector<float> row(width, 0.0f);
        // std::clamp requires its lower bound not to exceed the upper one, hence the 0 in place of
        // a negative maxLen.
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, maxLen < 0 ? 0 : maxLen));
        std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(ones), 1.0f);
        out.push_back({std::move(row)});
    }
    return out;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
    // Texts and languages are paired by index; surplus entries of the longer list are ignored.
    const std::size_t n = std::min(texts.size(), languages.size());
    std::vector<std::string> processed;
    processed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!Supertonic3Constants::isAvailable(languages[i])) throw Supertonic3Error::unsupportedLanguage(languages[i]);
        processed.push_back(preprocess(texts[i], languages[i]));
    }
    constexpr std::int64_t width = Supertonic3Constants::textTFixed;
    Encoded out;
    std::vector<std::int64_t> lengths;
    for (const auto& text : processed) {
        const auto scalars = unicode::scalars(text);
        // Counted in scalars after decomposition and tagging, so an accented letter may take two
        // positions and the tags use some too. Scalars past the width are cut off.
        const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(scalars.size()), width);
        lengths.push_back(length);
        std::vector<std::int64_t> row(width, 0);
        for (std::int64_t j = 0; j < length; ++j) {
            const auto v = static_cast<std::size_t>(scalars[static_cast<std::size_t>(j)]);
            // The scalar value is the index into the table. A scalar beyond its end gets -1, which
            // differs from the 0 used to pad the row.
            row[static_cast<std::size_t>(j)] = v < indexer.size() ? indexer[v] : -1;
        }
        out.ids.push_back(std::move(row));
    }
    out.mask = mask(lengths, width);
    return out;
}

// An entry's position in the array is the scalar it stands for, so order matters and a single bad
// entry rejects the whole table instead of being skipped.
std::vector<std::int64_t> Supertonic3UnicodeProcessor::decodeIndexer(const std::string& text) {
    const nlohmann::json root =
        supertonic3json::parse(text, "The data couldn't be read because it isn't in the correct format: ");
    if (!root.is_array()) throw std::runtime_error("The data couldn't be read: the top level is not an array.");
    if (root.size() > maxIndexerEntries)
        throw std::runtime_error("The data couldn't be read: " + std::to_string(root.size()) +
                                 " entries is more than the Unicode range.");
    std::vector<std::int64_t> out;
    out.reserve(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) {
        const auto v = supertonic3json::integer(root[i], std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max());
        if (!v) throw std::runtime_error("The data couldn't be read: entry " + std::to_string(i) + " is not an integer.");
        out.push_back(*v);
    }
    return out;
}

}  // namespace zuruduve
