/*
 * Builds the reading inventory from lines that pair a character with a bopomofo label. The
 * constructor first gathers the lines, then sorts the distinct labels and numbers them, and last
 * translates each character's labels into those numbers. candidates hands out the numbers and
 * bopomofo turns one back into its label, so both rest on the same label order. Characters are
 * keyed in NFC on both the storing and the looking-up side.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Unicode white space at both ends (line breaks are already gone).
std::string trimmed(std::string_view s) { return unicode::trimWhitespaceAndNewlines(s); }


}  // namespace

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    const std::string text = RaveziVudFiles::readWholeFile(fileURL);
    // Checked here because the constructor takes its text as it comes.
    if (!unicode::isValidUtf8(text))
        throw std::runtime_error("The file " + fileURL.filename().string() +
                                 " couldn't be opened because it isn't in the correct format.");
    return MandarinPolyphoneCatalog(text);
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::set<std::string> labelSet;
    platform::system::KeyedStringMap<std::vector<std::string>> labelsOfChar;
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Either character ends a line; the empty piece between the two of a CRLF pair is skipped
        // below.
        std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(begin, end - begin);
        begin = end + 1;
        if (piece.empty()) continue;
        const std::string line = trimmed(piece);
        if (line.empty() || line[0] == '#') continue;
        const std::size_t sep = line.find_first_of("\t ");
        if (sep == std::string::npos)
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        const std::string first = line.substr(0, sep);
        if (unicode::graphemeCount(first) != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + first + "'");
        // Everything after the first separator is the label, so extra blanks between the columns
        // are trimmed away.
        const std::string label = trimmed(std::string_view(line).substr(sep + 1));
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + first + "'");
        const std::string key = mandarintext::nfcKey(first);
        // The emplace succeeds only for a new key, and chars_.size() is then the position the
        // character is about to take. chars_ keeps the first spelling as written, while the key is
        // in NFC.
        if (charIndex_.emplace(key, chars_.size()).second) chars_.push_back(first);
        labelSet.insert(label);
        labelsOfChar[key].push_back(label);
    }
    // Code-point order, each label decoded once rather than at every comparison.
    std::vector<std::pair<std::vector<char32_t>, const std::string*>> byCodePoint;
    byCodePoint.reserve(labelSet.size());
    // The pointers stay valid because labelSet is not changed after this point and a std::set does
    // not move its elements.
    for (const std::string& label : labelSet) byCodePoint.emplace_back(unicode::scalars(label), &label);
    std::sort(byCodePoint.begin(), byCodePoint.end());
    labels_.reserve(byCodePoint.size());
    platform::system::KeyedStringMap<std::size_t> indexOfLabel;
    indexOfLabel.reserve(byCodePoint.size());
    for (const auto& [scalars, label] : byCodePoint) {
        // The index is taken before the push, so it equals the label's position in labels_.
        indexOfLabel.emplace(*label, labels_.size());
        labels_.push_back(*label);
    }
    // A character's labels in first-seen order, each once: a mark per label
    // index, cleared after each character, keeps this linear in the lines.
    std::vector<bool> listed(labels_.size(), false);
    for (const auto& [key, labels] : labelsOfChar) {
        auto& list = candidatesByChar_[key];
        for (const auto& l : labels) {
            // The find cannot miss, since each label stored for a character was also put into
            // labelSet.
            const std::size_t index = indexOfLabel.find(l)->second;
            if (!listed[index]) {
                listed[index] = true;
                list.push_back(index);
            }
        }
        for (const std::size_t index : list) listed[index] = false;
    }
}

// Takes any normalisation form; the returned pointer refers into this catalogue and must not
// outlive it.
const std::vector<std::size_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto it = candidatesByChar_.find(mandarintext::nfcKey(character));
    return it == candidatesByChar_.end() ? nullptr : &it->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t labelIndex) const {
    // An index outside the label list, negative ones included, gives no label, and
    // bopomofoDigitForm passes that on.
    if (labelIndex < 0 || static_cast<std::uint64_t>(labelIndex) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<std::size_t>(labelIndex)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t labelIndex) const {
    auto label = bopomofo(labelIndex);
    if (!label) return std::nullopt;
    return toneDigitForm(*label);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return {};
    const auto chars = unicode::graphemes(label);
    const std::string& last = chars.back();
    // The marks ˊ ˇ ˋ ˙ stand for tones 2, 3, 4 and 5; a label ending in none of them is first
    // tone and gets a 1 appended.
    const char* digit = last == "\u02CA" ? "2" : last == "\u02C7" ? "3" : last == "\u02CB" ? "4" : last == "\u02D9" ? "5" : nullptr;
    if (digit == nullptr) return std::string(label) + "1";
    // The mark is cut by its byte length: ㄓㄤˇ has 3 + 3 + 2 bytes, so the first 6 stay and 3
    // follows.
    return std::string(label.substr(0, label.size() - last.size())) + digit;
}

}  // namespace zuruduve
