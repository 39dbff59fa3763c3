#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

const std::string kMarker = "\xE2\x96\x81";  // U+2581

// Decodes one well-formed UTF-8 scalar at `i` (the text is valid); returns its length.
std::size_t scalarAt(const unsigned char* s, std::size_t i, char32_t& c) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if (b < 0xE0) {
        c = (static_cast<char32_t>(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        return 2;
    }
    if (b < 0xF0) {
        c = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) |
            (s[i + 2] & 0x3F);
        return 3;
    }
    c = (static_cast<char32_t>(b & 0x07) << 18) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 12) |
        (static_cast<char32_t>(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return 4;
}

// True when NFC keeps the scalar, its combining class is 0 and it never
// composes with a scalar before it: a text made only of such scalars is
// already in NFC, so its bytes are its key.
bool isNfcInertStarter(char32_t c) {
    if (c < 0x80) return true;
    const auto u = static_cast<UChar32>(c);
    return u_getIntPropertyValue(u, UCHAR_NFC_QUICK_CHECK) == UNORM_YES && u_getCombiningClass(u) == 0;
}

// "<0x41>": a byte piece's text, upper-case hexadecimal as the model format writes it.
bool isByteText(std::string_view t) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return t.size() == 6 && t.substr(0, 3) == "<0x" && hex(t[3]) && hex(t[4]) && t[5] == '>';
}

}  // namespace

struct SentencePieceTokenizer::Data {
    std::vector<SentencePieceProto::Piece> pieces;
    std::vector<float> scores;
    platform::system::KeyedStringMap<int> pieceToId;
    // The pieces that segmentation may match from text: control, unknown and
    // unused pieces never, byte pieces only through the byte fallback.
    platform::system::KeyedStringMap<int> textPieceToId;
    std::size_t maxPieceLength = 0;
    std::map<std::uint8_t, int> byteToId;
    std::array<int, 256> byteIds{};
    float unknownScore = -10.0f;

    // A byte trie over the NFC keys, walked for spans of NFC-inert scalars
    // (which are their own NFC): one step per byte and an early stop where no
    // piece continues. Spans with other scalars are normalised and looked up.
    struct Node {
        int id = -1;
        std::uint32_t firstEdge = 0;
        std::uint32_t edgeCount = 0;
    };
    std::vector<Node> nodes;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> edges;
    std::array<std::uint32_t, 256> rootChildren{};

    std::uint32_t child(std::uint32_t node, std::uint8_t byte) const {
        if (node == 0) return rootChildren[byte];
        const Node& n = nodes[node];
        for (std::uint32_t e = n.firstEdge, end = n.firstEdge + n.edgeCount; e < end; ++e)
            if (edges[e].first == byte) return edges[e].second;
        return 0;
    }

    void buildTrie() {
        // Children per node while building; flattened into edge runs after.
        std::vector<std::map<std::uint8_t, std::uint32_t>> kids(1);
        std::vector<int> ids(1, -1);
        for (const auto& [key, id] : textPieceToId) {
            if (kids.size() + key.size() >= UINT32_MAX)
                throw SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::invalidData);
            std::uint32_t node = 0;
            for (unsigned char b : key) {
                auto it = kids[node].find(b);
                if (it == kids[node].end()) {
                    const auto next = static_cast<std::uint32_t>(kids.size());
                    kids[node].emplace(b, next);
                    kids.emplace_back();
                    ids.push_back(-1);
                    node = next;
                } else {
                    node = it->second;
                }
            }
            ids[node] = id;
        }
        nodes.assign(kids.size(), Node{});
        for (std::size_t n = 0; n < kids.size(); ++n) {
            nodes[n].id = ids[n];
            nodes[n].firstEdge = static_cast<std::uint32_t>(edges.size());
            nodes[n].edgeCount = static_cast<std::uint32_t>(kids[n].size());
            for (const auto& [b, c] : kids[n]) edges.emplace_back(b, c);
        }
        rootChildren.fill(0);
        for (const auto& [b, c] : kids[0]) rootChildren[b] = c;
    }
};

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) {
    auto data = std::make_shared<Data>();
    data->pieces = SentencePieceProto::parse(modelData);
    if (data->pieces.size() > static_cast<std::size_t>(INT_MAX))
        throw SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::invalidData);
    float minScore = 0.0f;
    data->scores.reserve(data->pieces.size());
    for (std::size_t i = 0; i < data->pieces.size(); ++i) {
        const auto& p = data->pieces[i];
        data->scores.push_back(p.score);
        std::string key = unicode::nfc(p.piece);
        if (p.matchesText() && !isByteText(key)) data->textPieceToId[key] = static_cast<int>(i);
        data->pieceToId[std::move(key)] = static_cast<int>(i);
        data->maxPieceLength = std::max(data->maxPieceLength, unicode::scalars(p.piece).size());
        if (p.score < minScore) minScore = p.score;  // a NaN score is not a minimum
    }
    data->unknownScore = minScore - 10.0f;
    data->byteIds.fill(-1);
    for (int b = 0; b < 256; ++b) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        auto it = data->pieceToId.find(text);
        if (it != data->pieceToId.end()) {
            data->byteToId[static_cast<std::uint8_t>(b)] = it->second;
            data->byteIds[static_cast<std::size_t>(b)] = it->second;
        }
    }
    data->buildTrie();
    data_ = std::move(data);
}

const std::vector<SentencePieceProto::Piece>& SentencePieceTokenizer::pieces() const { return data_->pieces; }
const platform::system::KeyedStringMap<int>& SentencePieceTokenizer::pieceToId() const { return data_->pieceToId; }
std::size_t SentencePieceTokenizer::maxPieceLength() const { return data_->maxPieceLength; }
const std::map<std::uint8_t, int>& SentencePieceTokenizer::byteToId() const { return data_->byteToId; }
float SentencePieceTokenizer::unknownScore() const { return data_->unknownScore; }

std::optional<int> SentencePieceTokenizer::id(std::string_view text) const {
    auto it = data_->pieceToId.find(unicode::nfc(text));
    if (it == data_->pieceToId.end()) return std::nullopt;
    return it->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
    if (input.empty()) return {};
    const Data& d = *data_;

    // Normalised text: blanks become the marker, and one marker goes in front.
    std::string text;
    const std::string repaired = unicode::isValidUtf8(input) ? std::string() : unicode::fromScalars(unicode::scalars(input));
    const std::string_view source = repaired.empty() ? input : std::string_view(repaired);
    text.reserve(source.size() * 2 + 3);
    text += kMarker;
    for (char ch : source) {
        if (ch == ' ')
            text += kMarker;
        else
            text += ch;
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<std::size_t> offsets;  // byte start of each scalar, plus the end
    std::vector<char32_t> scalars;
    offsets.reserve(text.size() + 1);
    scalars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = scalarAt(bytes, i, c);
        offsets.push_back(i);
        scalars.push_back(c);
        i += len;
    }
    offsets.push_back(text.size());
    const std::size_t n = scalars.size();

    // nextOther[i]: the first scalar at or after i that is not NFC-inert.
    std::vector<std::size_t> nextOther(n + 1);
    nextOther[n] = n;
    for (std::size_t i = n; i-- > 0;)
        nextOther[i] = isNfcInertStarter(scalars[i]) ? nextOther[i + 1] : i;

    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    constexpr int kUnset = -2;
    constexpr int kUnknown = -1;
    std::vector<float> best(n + 1, kNegInf);
    std::vector<int> backId(n + 1, kUnset);
    std::vector<std::size_t> backStart(n + 1, 0);
    best[0] = 0.0f;

    auto consider = [&](std::size_t i, std::size_t end, int p) {
        const float candidate = best[i] + d.scores[static_cast<std::size_t>(p)];
        if (candidate > best[end]) {
            best[end] = candidate;
            backId[end] = p;
            backStart[end] = i;
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t maxLength = std::min(d.maxPieceLength, n - i);
        bool singleExists = false;
        const std::size_t inertLength = std::min<std::size_t>(maxLength, nextOther[i] - i);
        std::uint32_t node = 0;
        for (std::size_t length = 1; length <= inertLength; ++length) {
            bool dead = false;
            for (std::size_t b = offsets[i + length - 1]; b < offsets[i + length]; ++b) {
                node = d.child(node, bytes[b]);
                if (node == 0) {
                    dead = true;
                    break;
                }
            }
            if (dead) break;
            const int p = d.nodes[node].id;
            if (p >= 0) {
                if (length == 1) singleExists = true;
                consider(i, i + length, p);
            }
        }
        for (std::size_t length = inertLength + 1; length <= maxLength; ++length) {
            const std::string_view span(text.data() + offsets[i], offsets[i + length] - offsets[i]);
            auto it = d.textPieceToId.find(unicode::nfc(span));
            if (it == d.textPieceToId.end()) continue;
            if (length == 1) singleExists = true;
            consider(i, i + length, it->second);
        }
        if (!singleExists) {
            const float candidate = best[i] + d.unknownScore;
            if (candidate > best[i + 1]) {
                best[i + 1] = candidate;
                backId[i + 1] = kUnknown;
                backStart[i + 1] = i;
            }
        }
    }

    // Backtrack; ids are collected from the end and reversed at the end.
    std::vector<int> ids;
    ids.reserve(n);
    std::size_t pos = n;
    while (pos > 0) {
        int p = backId[pos];
        std::size_t start = backStart[pos];
        if (p == kUnset) {
            // Unreachable with finite scores; NaN or infinite ones can leave a
            // position without a path: treat its last scalar as unknown.
            p = kUnknown;
            start = pos - 1;
        }
        if (p >= 0) {
            ids.push_back(p);
        } else {
            // Byte fallback: all bytes of the scalar, or nothing at all.
            const std::size_t from = offsets[start], to = offsets[start + 1];
            bool covered = true;
            for (std::size_t b = from; b < to; ++b)
                if (d.byteIds[bytes[b]] < 0) covered = false;
            if (covered)
                for (std::size_t b = to; b-- > from;) ids.push_back(d.byteIds[bytes[b]]);
        }
        pos = start;
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

}  // namespace zuruduve
