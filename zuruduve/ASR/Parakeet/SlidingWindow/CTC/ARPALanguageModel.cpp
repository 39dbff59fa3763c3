/*
 * Loads a back-off model from ARPA text and scores words with it. load pulls trimmed lines from
 * ARPALineReader, follows the section names to know the current order, stores unigrams and bigrams
 * as natural logs and counts the lines of each numbered section. The counts are compared with the
 * header only after the last line, so a mismatch throws before a model is returned. score then
 * looks words up without changing the maps.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

ARPAError::ARPAError(Kind kind, std::string path, std::string message)
    : zuruduve::Error(std::move(message)), kind_(kind), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
    // The text is built before path is moved; composing it inside the call could read an already
    // emptied path, as argument order is unspecified.
    std::string message = "Cannot open ARPA file: " + path;
    return ARPAError(Kind::cannotOpen, std::move(path), std::move(message));
}

ARPAError ARPAError::countMismatch(std::string path, int order, std::int64_t declared, std::int64_t found) {
    std::string n = std::to_string(order);
    std::string message = "ARPA file " + path + " declares " + std::to_string(declared) + " " + n +
                          "-grams but its \\" + n + "-grams: section holds " + std::to_string(found);
    ARPAError e(Kind::countMismatch, std::move(path), std::move(message));
    e.order_ = order;
    e.declared_ = declared;
    e.found_ = found;
    return e;
}

namespace {

// Reads a file line by line in fixed chunks, so that a large model is never
// held in memory whole.
class ARPALineReader {
public:
    // Owns the descriptor. A failed open leaves -1, which load checks through isOpen before the
    // first readLine.
    explicit ARPALineReader(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ARPALineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;
    bool isOpen() const { return fd_ >= 0; }

    // The next line, trimmed of white space and line breaks; nothing at the
    // end of the file or when a line is not valid UTF-8.
    std::optional<std::string> readLine() {
        for (;;) {
            // start_ is the first byte not yet returned. A line cut by a chunk boundary stays in
            // buffer_ and is searched again once the next chunk is appended.
            std::size_t lf = buffer_.find('\n', start_);
            if (lf != std::string::npos) {
                std::string_view line(buffer_.data() + start_, lf - start_);
                start_ = lf + 1;
                return decode(line);
            }
            if (eof_) break;
            // Keep only the unreturned rest before reading more.
            buffer_.erase(0, start_);
            start_ = 0;
            std::size_t old = buffer_.size();
            buffer_.resize(old + chunkSize);
            ssize_t n;
            do {
                n = ::read(fd_, buffer_.data() + old, chunkSize);
            } while (n < 0 && errno == EINTR);
            buffer_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
            if (n <= 0) eof_ = true;
        }
        // The last line may lack a line feed. It is returned once; start_ then sits at the end of
        // the buffer and the next call returns nothing.
        if (start_ >= buffer_.size()) return std::nullopt;
        std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
        start_ = buffer_.size();
        return decode(rest);
    }

private:
    static std::optional<std::string> decode(std::string_view bytes) {
        if (!unicode::isValidUtf8(bytes)) return std::nullopt;
        // Fast path for the usual ASCII blanks at the ends.
        std::size_t b = 0, e = bytes.size();
        while (b < e && (bytes[b] == ' ' || bytes[b] == '\t' || bytes[b] == '\r')) ++b;
        while (e > b && (bytes[e - 1] == ' ' || bytes[e - 1] == '\t' || bytes[e - 1] == '\r')) --e;
        bytes = bytes.substr(b, e - b);
        // Bytes from 0x80 up may belong to Unicode blanks, and the loops above do not strip every
        // line break, so either sends the line to the slower trim.
        bool ascii = true;
        for (char c : bytes)
            if (static_cast<unsigned char>(c) >= 0x80 || (c >= 0x0A && c <= 0x0D)) ascii = false;
        if (ascii || bytes.empty()) return std::string(bytes);
        return unicode::trimWhitespaceAndNewlines(bytes);
    }

    static constexpr std::size_t chunkSize = 65536;
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

locale_t cLocale() {
    // Created once and kept for the life of the process. The C locale makes the decimal point a
    // dot whatever locale the process has set.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// A whole field as a float; fields never hold blanks, so only trailing text
// can make it invalid.
std::optional<float> parseFloat(std::string_view field) {
    if (field.empty()) return std::nullopt;
    // strtof_l needs a terminated string, which a view into a line is not. The end must then match
    // exactly: "-1.5" passes, "-1.5x" does not.
    std::string s(field);
    char* end = nullptr;
    float v = strtof_l(s.c_str(), &end, cLocale());
    if (end != s.c_str() + s.size() || end == s.c_str()) return std::nullopt;
    return v;
}

// The views point into the text behind line, which must outlive them. Runs of blanks give no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// The order of a "\N-grams:" section name, or 0.
int sectionOrder(std::string_view name) {
    constexpr std::string_view suffix = "-grams:";
    if (name.size() <= 1 + suffix.size() || name[0] != '\\' || name.substr(name.size() - suffix.size()) != suffix)
        return 0;
    std::string_view digits = name.substr(1, name.size() - 1 - suffix.size());
    // Four digits at most keep n small. "\2-grams:" gives 2; "\x-grams:" gives 0, and the lines of
    // such a section are neither counted nor stored.
    if (digits.size() > 4) return 0;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// "ngram N=C" of the \data\ header.
std::optional<std::pair<int, std::int64_t>> countDeclaration(std::string_view line) {
    // The caller has already matched the six characters skipped here. "ngram 2=150" gives {2,
    // 150}, while "ngram 2 = 150" splits into three parts and is ignored.
    auto parts = fields(line.substr(6));
    if (parts.size() != 1) return std::nullopt;
    auto eq = parts[0].find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == parts[0].size()) return std::nullopt;
    std::int64_t order = 0, count = 0;
    for (char c : parts[0].substr(0, eq)) {
        if (c < '0' || c > '9' || order > 1000) return std::nullopt;
        order = order * 10 + (c - '0');
    }
    for (char c : parts[0].substr(eq + 1)) {
        // Tested before multiplying, so that count * 10 + 9 still fits in 64 bits.
        if (c < '0' || c > '9' || count > (INT64_MAX - 9) / 10) return std::nullopt;
        count = count * 10 + (c - '0');
    }
    return std::make_pair(static_cast<int>(order), count);
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    ARPALineReader reader(file);
    if (!reader.isOpen()) throw ARPAError::cannotOpen(file.string());
    AppLogger logger("ARPALanguageModel");

    ARPALanguageModel model;
    std::string section;
    int order = 0;
    std::map<int, std::int64_t> declared;
    std::map<int, std::int64_t> found;

    while (auto line = reader.readLine()) {
        const std::string& l = *line;
        if (l.empty() || l.rfind("\\data\\", 0) == 0) continue;
        if (l == "\\end\\") break;
        if (l[0] == '\\') {
            section = l;
            order = sectionOrder(section);
            continue;
        }
        if (l.rfind("ngram ", 0) == 0) {
            if (auto d = countDeclaration(l)) declared[d->first] = d->second;
            continue;
        }
        // Counted before any parsing, so lines skipped below, repeated entries and orders above 2,
        // which are not stored, still count toward the header check.
        if (order > 0) ++found[order];
        auto f = fields(l);
        if (f.empty()) continue;
        auto p = parseFloat(f.front());
        if (!p) {
            logger.warning("Skipping malformed ARPA line: " + l);
            continue;
        }
        // The weight follows the words, at field 2 for a unigram and 3 for a bigram. A file value
        // of -0.30103 becomes about -0.6931; a missing or unreadable one becomes 0, which leaves
        // scores unchanged.
        auto backoffAt = [&](std::size_t i) {
            if (f.size() <= i) return 0.0f;
            auto b = parseFloat(f[i]);
            return b ? *b * log10ToNat : 0.0f;
        };
        if (section == "\\1-grams:") {
            if (f.size() < 2) continue;
            model.unigrams[std::string(f[1])] = Entry{*p * log10ToNat, backoffAt(2)};
        } else if (section == "\\2-grams:") {
            if (f.size() < 3) continue;
            model.bigrams[std::string(f[1])][std::string(f[2])] = Entry{*p * log10ToNat, backoffAt(3)};
        }
    }

    // A header whose counts disagree with the sections means a truncated or
    // mangled file; loading part of it would silently give wrong scores.
    if (!declared.empty()) {
        // Merging by order gives 0 to a side that lacks one: a declared 3=10 without its section
        // throws, 3=0 passes. The lowest mismatching order is the one reported.
        std::map<int, std::pair<std::int64_t, std::int64_t>> orders;
        for (auto [n, c] : declared) orders[n].first = c;
        for (auto [n, c] : found) orders[n].second = c;
        for (auto [n, counts] : orders)
            if (counts.first != counts.second) throw ARPAError::countMismatch(file.string(), n, counts.first, counts.second);
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    if (prev) {
        // A stored bigram already holds the whole conditional probability, so no back-off weight
        // is added to it.
        if (auto outer = bigrams.find(*prev); outer != bigrams.end()) {
            if (auto inner = outer->second.find(word); inner != outer->second.end()) return inner->second.logProb;
        }
    }
    // An unknown prev adds 0. With a back-off of -0.5 for prev, a word at -3.0 scores -3.5 and an
    // unknown word -23.526.
    float w = 0;
    if (prev) {
        if (auto u = unigrams.find(*prev); u != unigrams.end()) w = u->second.backoff;
    }
    auto u = unigrams.find(word);
    return w + (u != unigrams.end() ? u->second.logProb : unkLogProb);
}

}  // namespace zuruduve
