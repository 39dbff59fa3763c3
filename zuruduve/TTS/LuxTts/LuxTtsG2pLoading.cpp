// Loading the LuxTTS pronunciation data: a raw DEFLATE lexicon of tab-separated
// rows and a JSON file of phrases, homographs, word sets and letter names.
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2pData.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace {

using json = nlohmann::json;

// Inflates the lexicon into one string, indexes its rows by views into that string, and fills the
// other tables from the aux JSON. load runs these steps in order and returns the result as const,
// which lets copies of the converter share it. The string must stay unchanged and in place once
// the rows are indexed, or the keys and values would dangle. Rows stay unsplit until entry is
// asked for one, and lookup goes through entry for each spelling it tries.
LuxTtsError cannotDecompress(const std::string& reason) {
    return LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + reason);
}

// A later line for the same word replaces the earlier one. The last line needs no newline: end
// becomes the text size, start moves past it and the loop stops.
void fillEntries(LuxTtsG2p::Data& d) {
    d.entries.reserve(140000);
    const std::string_view text = d.lexiconText;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;  // empty, or fewer than two fields
        d.entries.insert_or_assign(line.substr(0, tab), line.substr(tab + 1));
    }
}

bool isObjectOfTexts(const json& v) {
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.items())
        if (!x.is_string()) return false;
    return true;
}

bool isArrayOfTexts(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& x : v)
        if (!x.is_string()) return false;
    return true;
}

// A member that is missing or not text reads as unset and does not fail the load, unlike a section
// of the wrong shape.
std::optional<std::string> textMember(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The conversion relies on fillAux having checked that each flag set is an array of texts. An
// absent set comes back empty.
LuxTtsG2p::StringSet setOf(const json& flagSets, const char* name) {
    LuxTtsG2p::StringSet out;
    if (const auto it = flagSets.find(name); it != flagSets.end())
        for (const auto& x : *it) out.insert(x.get<std::string>());
    return out;
}

using PhraseVariant = std::optional<std::string> LuxTtsG2p::PhraseEntry::*;
// Ties each JSON name to the field it fills, so a new variant needs a row here as well as a
// member; "r" fills rvar.
constexpr std::pair<const char*, PhraseVariant> phraseVariants[] = {
    {"mid", &LuxTtsG2p::PhraseEntry::mid},     {"midcap", &LuxTtsG2p::PhraseEntry::midcap},
    {"final", &LuxTtsG2p::PhraseEntry::final}, {"vowel", &LuxTtsG2p::PhraseEntry::vowel},
    {"start", &LuxTtsG2p::PhraseEntry::start}, {"startcap", &LuxTtsG2p::PhraseEntry::startcap},
    {"r", &LuxTtsG2p::PhraseEntry::rvar}};

// The flag sets read as they stand ("brk" joins "pause" below).
using WordSet = LuxTtsG2p::StringSet LuxTtsG2p::Data::*;
constexpr std::pair<const char*, WordSet> wordSets[] = {
    {"verbf", &LuxTtsG2p::Data::verbf}, {"verbsf", &LuxTtsG2p::Data::verbsf},
    {"nounf", &LuxTtsG2p::Data::nounf}, {"pastf", &LuxTtsG2p::Data::pastf},
    {"verbextend", &LuxTtsG2p::Data::verbextend}, {"pause", &LuxTtsG2p::Data::pauseWords}};

// The shape of all four sections is checked before the first table is filled, so the conversions
// further down can count on finding text.
void fillAux(LuxTtsG2p::Data& d, const std::string& auxJson) {
    const json root = platform::system::JsonReader::parse(auxJson);
    const auto malformed = [] { return LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); };
    if (!root.is_object()) throw malformed();
    // The references handed out point into root, which therefore has to live until the tables are
    // filled.
    const auto member = [&](const char* name) -> const json& {
        const auto it = root.find(name);
        if (it == root.end()) throw malformed();
        return *it;
    };
    const json& phrases = member("phrases");
    if (!phrases.is_object()) throw malformed();
    for (const auto& [k, v] : phrases.items())
        if (!v.is_object()) throw malformed();
    const json& homographs = member("homographs");
    if (!homographs.is_object()) throw malformed();
    for (const auto& [k, v] : homographs.items())
        if (!isObjectOfTexts(v)) throw malformed();
    const json& flagSets = member("flag_sets");
    if (!flagSets.is_object()) throw malformed();
    for (const auto& [k, v] : flagSets.items())
        if (!isArrayOfTexts(v)) throw malformed();
    const json& letters = member("letters");
    if (!isObjectOfTexts(letters)) throw malformed();

    for (const auto& [key, v] : phrases.items()) {
        LuxTtsG2p::PhraseEntry e;
        // Flags that are not an array of texts are ignored; a single "$atend" among them is
        // enough.
        if (const auto flags = v.find("flags"); flags != v.end() && isArrayOfTexts(*flags))
            for (const auto& f : *flags) e.atEndOnly = e.atEndOnly || f.get<std::string>() == "$atend";
        for (const auto& [name, field] : phraseVariants) e.*field = textMember(v, name);
        // Splits the key at spaces and skips empty pieces, so "as well as" gives three words. The
        // min turns a failed find into the key's length, which takes the last word and ends the
        // loop.
        for (std::size_t i = 0; i < key.size();) {
            const std::size_t sp = std::min(key.find(' ', i), key.size());
            if (sp > i) e.flagWords.push_back(key.substr(i, sp - i));
            i = sp + 1;
        }
        // phonemizeClause tries no run longer than this, so it must cover the longest key. At its
        // initial 1 no phrase is tried at all.
        d.maxPhraseLength = std::max(d.maxPhraseLength, static_cast<int>(e.flagWords.size()));
        d.phrases.insert_or_assign(key, std::move(e));
    }
    for (const auto& [word, table] : homographs.items()) {
        auto& out = d.homographs[word];
        for (const auto& [context, pron] : table.items()) out[context] = pron.get<std::string>();
    }
    for (const auto& [name, field] : wordSets) d.*field = setOf(flagSets, name);
    d.pauseWords.merge(setOf(flagSets, "brk"));
    d.allcapsWords = setOf(flagSets, "allcaps");
    // A word in both sets is dropped from allcapsWords, so its upper-case form is spelled out by
    // letters.
    for (const auto& w : setOf(flagSets, "abbrev")) d.allcapsWords.erase(w);
    for (const auto& [letter, pron] : letters.items()) d.letters[letter] = pron.get<std::string>();
}

}  // namespace

// Output past the cap and a stream that ends before its last block are
// refused, never returned in part.
std::string LuxTtsG2p::inflateLexicon(std::string_view compressed, std::size_t cap) {
    z_stream z{};
    // A negative window size makes zlib expect raw data with no header or checksum; 15 is its
    // largest window, 32 KiB.
    if (inflateInit2(&z, -15) != Z_OK) throw cannotDecompress("the decompressor could not start");
    // Frees zlib's state on each way out, the throws included, and is set up only after the start
    // has succeeded.
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};

    // One byte of room past the cap tells a stream that ends at the cap from
    // one that goes on.
    const std::size_t limit = cap + 1;
    const auto tooLarge = [&] {
        return cannotDecompress("the decompressed lexicon exceeds " + std::to_string(cap >> 20) + " MiB");
    };
    std::string out;
    // The first guess is four times the input, at least 64 KiB and at most limit; the loop doubles
    // it when it fills.
    out.resize(std::min(limit, std::max<std::size_t>(compressed.size() * 4, 1 << 16)));
    std::size_t produced = 0;
    std::size_t fed = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() == limit) throw tooLarge();
            out.resize(std::min(limit, out.size() * 2));
        }
        if (z.avail_in == 0 && fed < compressed.size()) {
            // zlib counts in uInt, which can be narrower than size_t, so input and output are
            // offered at most 1 GiB at a time. fed counts bytes handed over, not bytes consumed.
            const std::size_t chunk = std::min<std::size_t>(compressed.size() - fed, 1u << 30);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
            z.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        // Set anew each turn, because a resize may have moved the buffer.
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) break;
        const bool moreToFeed = z.avail_in == 0 && fed < compressed.size();
        // Z_BUF_ERROR means no progress was possible. There is always output room here, so the
        // cause is a lack of input, which is an error only when nothing is left to feed.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && moreToFeed)) continue;
        if (rc == Z_BUF_ERROR) throw cannotDecompress("the compressed stream ends before its last block");
        throw cannotDecompress(z.msg ? std::string(z.msg)
                                     : "the compressed data is corrupt (zlib error " + std::to_string(rc) + ")");
    }
    // A stream can end just as it fills the spare byte: with a cap of 10, limit is 11, and 11
    // bytes may arrive together with the stream's end, past the check inside the loop.
    if (produced > cap) throw tooLarge();
    out.resize(produced);
    return out;
}

// The one loader behind every constructor; the aux text is read only once
// the lexicon has loaded.
std::shared_ptr<const LuxTtsG2p::Data> LuxTtsG2p::load(std::string_view compressedLexicon,
                                                       const std::function<std::string()>& auxText) {
    auto d = std::make_shared<Data>();
    d->lexiconText = inflateLexicon(compressedLexicon);
    if (!platform::system::unicode::isValidUtf8(d->lexiconText))
        throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    // The text already sits in its final place inside the shared Data, so the views taken here
    // stay good after load returns.
    fillEntries(*d);
    fillAux(*d, auxText());
    return d;
}

LuxTtsG2p LuxTtsG2p::fromData(std::string_view compressedLexicon, std::string_view auxJson) {
    return LuxTtsG2p(load(compressedLexicon, [&] { return std::string(auxJson); }));
}

// The lexicon file's bytes are needed only until load returns, since the inflated text is what is
// kept. The aux file is not read if the lexicon fails.
LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL)
    : data_(load(TokenizerText::readFile(lexiconURL), [&] { return TokenizerText::readFile(auxURL); })) {}

// The first field is always mid, even when empty; an empty later field leaves its variant unset,
// as does a missing one, and fields past the seventh are ignored. A rest of "a", tab, tab, "c"
// gives mid "a", no final and unstr "c".
std::optional<LuxTtsG2p::Row> LuxTtsG2p::entry(std::string_view key) const {
    const auto it = data_->entries.find(key);
    if (it == data_->entries.end()) return std::nullopt;
    Row row;
    const std::string_view rest = it->second;
    // The order here is the column order after mid, since field - 1 indexes it.
    std::optional<std::string_view>* variants[] = {&row.final, &row.unstr, &row.vowel,
                                                   &row.pause, &row.start, &row.rvar};
    std::size_t field = 0;
    for (std::size_t i = 0; field < 7;) {
        const std::size_t tab = std::min(rest.find('\t', i), rest.size());
        const std::string_view value = rest.substr(i, tab - i);
        if (field == 0)
            row.mid = value;
        else if (!value.empty())
            *variants[field - 1] = value;
        ++field;
        // Going on after the last field would put i beyond the end, where substr throws.
        if (tab == rest.size()) break;
        i = tab + 1;
    }
    return row;
}

// Trying the written form first lets a capitalised word have its own row, apart from the
// lower-case one. The returned views point into the shared text and not into the local string, so
// they outlast this call.
std::optional<LuxTtsG2p::Row> LuxTtsG2p::lookup(std::string_view word) const {
    const std::string straight = luxttsg2p::straightApostrophes(word);
    if (auto row = entry(straight)) return row;
    return entry(luxttsg2p::lower(straight));
}

std::size_t LuxTtsG2p::entryCount() const { return data_->entries.size(); }
// The table accessors return references into the shared store, which hold only while this instance
// or a copy of it keeps that store alive.
const platform::system::KeyedStringMap<LuxTtsG2p::PhraseEntry>& LuxTtsG2p::phrases() const { return data_->phrases; }
int LuxTtsG2p::maxPhraseLength() const { return data_->maxPhraseLength; }
const platform::system::KeyedStringMap<platform::system::KeyedStringMap<std::string>>& LuxTtsG2p::homographs() const {
    return data_->homographs;
}
const LuxTtsG2p::StringSet& LuxTtsG2p::verbf() const { return data_->verbf; }
const LuxTtsG2p::StringSet& LuxTtsG2p::verbsf() const { return data_->verbsf; }
const LuxTtsG2p::StringSet& LuxTtsG2p::nounf() const { return data_->nounf; }
const LuxTtsG2p::StringSet& LuxTtsG2p::pastf() const { return data_->pastf; }
const LuxTtsG2p::StringSet& LuxTtsG2p::verbextend() const { return data_->verbextend; }
const LuxTtsG2p::StringSet& LuxTtsG2p::pauseWords() const { return data_->pauseWords; }
const LuxTtsG2p::StringSet& LuxTtsG2p::allcapsWords() const { return data_->allcapsWords; }
const platform::system::KeyedStringMap<std::string>& LuxTtsG2p::letters() const { return data_->letters; }

}  // namespace zuruduve
