#pragma once
// A minimal reader of SentencePiece model files (protocol-buffers wire
// format): only each piece's text, score and type are taken; everything
// else, the trainer and normaliser specifications included, is skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Error.hpp"

namespace zuruduve {

struct SentencePieceProto {
    SentencePieceProto() = delete;

    // The piece types of the model format; a piece without one is normal.
    enum class Type { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    struct Piece {
        std::string piece;  // empty when the message has no text field
        float score = 0.0f;
        // The raw type field; other values than the known ones are kept as read.
        std::int64_t type = static_cast<std::int64_t>(Type::normal);
        // False for unknown, control, unused and byte pieces: those never stand for user text.
        bool matchesText() const;
        bool operator==(const Piece&) const = default;
    };

    // Described by its case name ("invalidData", "unexpectedEnd", "invalidUtf8").
    class ParseError : public Error {
    public:
        enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
        explicit ParseError(Kind kind);
        Kind kind() const noexcept { return kind_; }
        bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // The pieces in file order; an empty file gives none.
    static std::vector<Piece> parse(std::string_view data);

private:
    static std::uint64_t readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset);
    // A length-delimited field's length, checked against the room left
    // before `count`.
    static std::size_t readLength(const std::uint8_t* bytes, std::size_t count, std::size_t& offset);
    static Piece parsePiece(const std::uint8_t* bytes, std::size_t start, std::size_t end);
    // Skips one field's value of the given wire type within [offset, count).
    static void skipField(const std::uint8_t* bytes, std::size_t count, std::size_t& offset, std::uint64_t wireType);
};

}  // namespace zuruduve
