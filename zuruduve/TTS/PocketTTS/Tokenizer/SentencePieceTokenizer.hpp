#pragma once
// Unigram SentencePiece tokenizer: a Viterbi search over piece scores, with
// byte pieces ("<0x41>") for scalars that have no piece of their own.
// Immutable after construction; copies share the loaded vocabulary.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class SentencePieceTokenizer {
public:
    // Parses a model file; rethrows SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Every piece in file order; a piece's id is its index.
    const std::vector<SentencePieceProto::Piece>& pieces() const;
    // Piece text (in NFC) to id; of two canonically equivalent texts the
    // later id wins.
    const platform::system::KeyedStringMap<int>& pieceToId() const;
    // The id of a piece text under canonical equivalence.
    std::optional<int> id(std::string_view text) const;
    // Longest piece, in Unicode scalars; 0 without pieces.
    std::size_t maxPieceLength() const;
    // Byte value to the id of its byte piece, for the bytes that have one.
    const std::map<std::uint8_t, int>& byteToId() const;
    // The score of one scalar that no piece covers: min(0, scores) - 10.
    float unknownScore() const;

    // Token ids of a text, in text order; never fails. Every blank becomes
    // U+2581 and one more U+2581 goes in front.
    std::vector<int> encode(std::string_view text) const;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

}  // namespace zuruduve
