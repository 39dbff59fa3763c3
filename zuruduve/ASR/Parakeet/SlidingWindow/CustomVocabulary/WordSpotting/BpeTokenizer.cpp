/*
 * Loads a byte-pair-encoding tokenizer from tokenizer.json and turns text into token ids. Loading
 * checks the structure, fills the vocabulary, merge list and added tokens, and then numbers the
 * strings that occur in merges, so that encoding can compare integers instead of text. Encoding
 * lowercases and normalises the text, marks word starts, splits it into characters and applies the
 * best-ranked merge until none fits. The tables are filled during loading and then handed out as a
 * shared const object, which encoding reads without changing.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kUnknown = "<unk>";

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Brings strings from the file to one composed form, so that "e" followed by U+0301 and the single
// U+00E9 meet under the same key. ASCII is already in that form and skips the Unicode call.
std::string canonical(std::string_view s) { return isAscii(s) ? std::string(s) : unicode::nfc(s); }

// An integer-valued JSON number that fits an int; booleans are not numbers.
std::optional<int> intValue(const nlohmann::json& v) {
    // Comes before the signed case because is_number_integer also holds for unsigned values, and a
    // huge one read as signed could turn negative and slip through the range check.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == std::trunc(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
            return static_cast<int>(d);
    }
    return std::nullopt;
}

// Splits once at a space, skipping leading spaces; the second piece keeps any
// further spaces. Anything but two non-empty pieces gives nothing.
std::optional<std::pair<std::string, std::string>> splitMerge(std::string_view s) {
    // "  a b c" gives "a" and "b c"; "ab" and "a " give nothing.
    std::size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    std::size_t space = s.find(' ', b);
    if (b == s.size() || space == std::string_view::npos) return std::nullopt;
    std::string_view second = s.substr(space + 1);
    if (second.empty()) return std::nullopt;
    return std::make_pair(std::string(s.substr(b, space - b)), std::string(second));
}

// Characters of the normalised text. Text made of ASCII and word-boundary
// markers (nearly every term) splits without the break iterator: there the
// only multi-unit character is CR LF.
void splitCharacters(std::string_view text, std::vector<std::string_view>& out) {
    bool simple = true;
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
        } else if (text.substr(i, 3) == kWordBoundary) {
            // The marker is three bytes in UTF-8, so the scan steps over it whole and lands on the
            // start of the next character.
            i += 3;
        } else {
            simple = false;
            break;
        }
    }
    // In this branch a byte of 0x80 or above can only begin a marker, which is why its length is
    // taken as three without another comparison.
    if (simple) {
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            if (static_cast<unsigned char>(text[i]) >= 0x80)
                n = 3;
            else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                n = 2;
            out.push_back(text.substr(i, n));
            i += n;
        }
        return;
    }
    // The pieces pushed are views into text, not into the temporary graphemes, so text must
    // outlive the output. The running offset relies on the graphemes covering the text in order
    // without gaps.
    std::size_t offset = 0;
    for (const auto& g : unicode::graphemes(text)) {
        out.push_back(text.substr(offset, g.size()));
        offset += g.size();
    }
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, std::string payload, std::string message)
    : zuruduve::Error(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
    return Error(Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) {
    // The message is built in its own statement because the next one moves the string away, and
    // the order in which arguments are evaluated is unspecified. The factories below do the same.
    std::string message = "Invalid JSON: " + detail;
    return Error(Kind::invalidJSON, std::move(detail), std::move(message));
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string path) {
    std::string message = "Missing required field: " + path;
    return Error(Kind::missingField, std::move(path), std::move(message));
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    std::string message = "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.";
    return Error(Kind::unsupportedTokenizerType, std::move(type), std::move(message));
}

// Gives a string its index in pieces_, adding it on first sight. pieceIndices_ and pieces_ must
// grow together, since the index is the size of pieces_ before the addition.
int BpeTokenizer::internPiece(const std::string& piece) {
    auto [it, inserted] = pieceIndices_.try_emplace(piece, static_cast<int>(pieces_.size()));
    if (inserted) pieces_.push_back(piece);
    return it->second;
}

// Added tokens take precedence over the vocabulary. A symbol in neither gets the id of "<unk>",
// searched in the same order, and 0 if that is not defined either, so a lookup always yields an
// id.
int BpeTokenizer::lookupId(std::string_view symbol) const {
    if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    if (auto it = addedTokens_.find(kUnknown); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(kUnknown); it != vocab_.end()) return it->second;
    return 0;
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ec;
    // The error_code overload keeps a failed check from throwing a filesystem exception; it ends
    // up as fileNotFound as well.
    if (!std::filesystem::exists(file, ec)) throw Error::fileNotFound(file);

    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw zuruduve::Error("Cannot read " + file.string());
    nlohmann::json root;
    try {
        root = platform::system::JsonReader::parse(bytes.str());
    } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond a double
        throw zuruduve::Error("Cannot parse " + file.string() + " as JSON: " + e.what());
    }

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    auto merges = model->find("merges");
    // Merges are accepted as strings of the form "left right"; a single entry of another type
    // rejects the whole file.
    if (merges == model->end() || !merges->is_array() ||
        !std::all_of(merges->begin(), merges->end(), [](const nlohmann::json& m) { return m.is_string(); }))
        throw Error::missingField("model.merges");

    std::shared_ptr<BpeTokenizer> t(new BpeTokenizer());
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        auto id = intValue(it.value());
        // One unusable id stops the load here, whereas a faulty entry among the added tokens
        // further down is passed over.
        if (!id) throw Error::missingField("model.vocab");
        t->vocab_[canonical(it.key())] = *id;
    }

    for (const auto& m : *merges) {
        auto pair = splitMerge(m.get_ref<const std::string&>());
        // Entries that do not split are left out and take no rank: "a b", "x", "ab c" end up with
        // ranks 0 and 1 for the first and last.
        if (pair) t->merges_.emplace_back(canonical(pair->first), canonical(pair->second));
    }

    auto added = root.find("added_tokens");
    // The list is optional; if it is not an array, or one of its elements is not an object, it is
    // ignored as a whole.
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        for (const auto& entry : *added) {
            auto content = entry.find("content");
            auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            auto value = intValue(*id);
            if (!value) continue;
            t->addedTokens_[canonical(content->get<std::string>())] = *value;
        }
    }

    // The first listing of a pair fixes its rank.
    for (std::size_t rank = 0; rank < t->merges_.size(); ++rank) {
        // With merges "a b" and "ab c", the first pass numbers a, b, ab as 0, 1, 2 and stores pair
        // (0, 1) with rank 0 and result 2. The second reuses 2 for ab, adds c as 3 and abc as 4,
        // and stores pair (2, 3) with rank 1 and result 4.
        const auto& [left, right] = t->merges_[rank];
        int l = t->internPiece(left);
        int r = t->internPiece(right);
        // Joining two normalised strings can create a sequence that composes, such as "e" and
        // U+0301, so the result is normalised again.
        int merged = t->internPiece(canonical(left + right));
        t->mergeRanks_.try_emplace(pairKey(l, r), Merge{static_cast<int>(rank), merged});
    }
    // pieceIds_ runs parallel to pieces_ and has to be filled last, once all pieces are numbered
    // and both token tables are complete.
    t->pieceIds_.reserve(t->pieces_.size());
    for (const auto& piece : t->pieces_) t->pieceIds_.push_back(t->lookupId(piece));
    return t;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    std::string normalized;
    // For ASCII, lowercasing A to Z is the whole job, since NFKC leaves ASCII unchanged.
    if (isAscii(text)) {
        normalized.assign(text);
        for (char& c : normalized)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        normalized = unicode::nfkc(unicode::toLower(text));
    }

    std::string prepared;
    prepared.reserve(normalized.size() + 8);
    if (prependWordBoundary) prepared += kWordBoundary;
    // Working byte by byte is sound in UTF-8, where 0x20 never occurs inside a longer character.
    // "New York" with the leading marker becomes U+2581 "new" U+2581 "york"; tabs and line breaks
    // stay as they are.
    for (char c : normalized) {
        if (c == ' ')
            prepared += kWordBoundary;
        else
            prepared += c;
    }

    std::vector<std::string_view> characters;
    splitCharacters(prepared, characters);
    // With prependWordBoundary set there is at least the marker itself, so even empty text
    // produces an id.
    if (characters.empty()) return {};

    struct Symbol {
        int piece;              // index into pieces_, or -1 when it takes part in no merge
        // Points into prepared, which must stay unchanged until the ids are built.
        std::string_view text;  // used only when piece is -1
    };
    std::vector<Symbol> symbols;
    symbols.reserve(characters.size());
    for (auto c : characters) {
        auto it = pieceIndices_.find(c);
        // A character that occurs in no merge gets -1, which blocks merging across it, but keeps
        // its text for the id lookup at the end.
        symbols.push_back({it == pieceIndices_.end() ? -1 : it->second, c});
    }

    std::vector<Symbol> next;
    next.reserve(symbols.size());
    // Each pass finds the lowest-ranked adjacent pair and merges it, so the list shrinks and the
    // loop must end. With "l o" at rank 0 and "lo w" at rank 1, l o w becomes lo w, then low.
    while (symbols.size() >= 2) {
        int bestRank = std::numeric_limits<int>::max();
        const Merge* best = nullptr;
        int bestLeft = -1;
        int bestRight = -1;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            int l = symbols[i].piece;
            int r = symbols[i + 1].piece;
            if (l < 0 || r < 0) continue;
            auto it = mergeRanks_.find(pairKey(l, r));
            if (it != mergeRanks_.end() && it->second.rank < bestRank) {
                bestRank = it->second.rank;
                best = &it->second;
                bestLeft = l;
                bestRight = r;
            }
        }
        // No adjacent pair has a merge, so the symbols are final.
        if (best == nullptr) break;
        next.clear();
        for (std::size_t i = 0; i < symbols.size();) {
            // Replaces all occurrences of the chosen pair in one pass, from left to right without
            // overlap: for the pair (a, a), a a a becomes aa a.
            if (i + 1 < symbols.size() && symbols[i].piece == bestLeft && symbols[i + 1].piece == bestRight) {
                next.push_back({best->result, {}});
                i += 2;
            } else {
                next.push_back(symbols[i]);
                ++i;
            }
        }
        // Swapping lets both buffers be reused across passes without new allocations.
        symbols.swap(next);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    // One id per remaining symbol: numbered pieces use the table prepared at load, the others are
    // looked up by text and may come out as unknown.
    for (const auto& s : symbols)
        ids.push_back(s.piece >= 0 ? pieceIds_[static_cast<std::size_t>(s.piece)] : lookupId(s.text));
    return ids;
}

}  // namespace zuruduve
