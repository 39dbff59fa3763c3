/*
 * Turns the bytes of a model file into a list of pieces by walking protocol-buffers fields. parse
 * handles the outer message and hands each length-delimited field 1 to parsePiece, which reads the
 * nested message up to its own end. Both follow one pattern: a varint key is split into field
 * number and wire type, the value is taken or skipped, and the offset moves past it. Malformed
 * input ends in a thrown ParseError, so no partial list is returned.
 */
#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <cstring>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace {

const char* kindName(SentencePieceProto::ParseError::Kind kind) {
    switch (kind) {
        case SentencePieceProto::ParseError::Kind::invalidData: return "invalidData";
        case SentencePieceProto::ParseError::Kind::unexpectedEnd: return "unexpectedEnd";
        case SentencePieceProto::ParseError::Kind::invalidUtf8: return "invalidUtf8";
    }
    return "invalidData";
}

[[noreturn]] void fail(SentencePieceProto::ParseError::Kind kind) { throw SentencePieceProto::ParseError(kind); }

// Bytes left before `end`, checked against a length read from the file
// without ever adding that length to an offset first.
void requireRoom(std::size_t offset, std::size_t end, std::uint64_t length) {
    // The first test must come first: it keeps end - offset from wrapping below zero. With offset
    // 10, end 12 and length 3, 3 > 2 fails.
    if (offset > end || length > end - offset) fail(SentencePieceProto::ParseError::Kind::unexpectedEnd);
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Kind kind) : Error(kindName(kind)), kind_(kind) {}

// Reads seven bits per byte, lowest first, and leaves offset after the last byte: 0xAC 0x02 gives
// 44 + (2 << 7) = 300.
std::uint64_t SentencePieceProto::readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (offset >= count) fail(ParseError::Kind::unexpectedEnd);
        const std::uint8_t b = bytes[offset++];
        if (i == 9) {
            // The tenth byte holds bit 63 only; a further byte is not allowed.
            if (b & 0x80) fail(ParseError::Kind::invalidData);
            // Nine bytes have filled bits 0 to 62, so only the lowest bit here still fits; bits 1
            // to 6 are dropped without an error.
            value |= static_cast<std::uint64_t>(b & 1) << 63;
            return value;
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return value;
}

std::size_t SentencePieceProto::readLength(const std::uint8_t* bytes, std::size_t count, std::size_t& offset) {
    const std::uint64_t length = readVarint(bytes, count, offset);
    requireRoom(offset, count, length);
    // The cast loses nothing, since the length is now known to be at most count - offset.
    return static_cast<std::size_t>(length);
}

void SentencePieceProto::skipField(const std::uint8_t* bytes, std::size_t count, std::size_t& offset,
                                   std::uint64_t wireType) {
    // The cases are varint, eight bytes, length-prefixed and four bytes. Any other type, groups (3
    // and 4) included, rejects the data, because its size is not known here.
    switch (wireType) {
        case 0: readVarint(bytes, count, offset); return;
        case 1: requireRoom(offset, count, 8); offset += 8; return;
        case 2: {
            const std::size_t length = readLength(bytes, count, offset);
            offset += length;
            return;
        }
        case 5: requireRoom(offset, count, 4); offset += 4; return;
        default: fail(ParseError::Kind::invalidData);
    }
}

// Reads are bounded by this message's end, so a wrong inner length cannot run into the next piece.
// A repeated field overwrites the earlier value, and an absent one keeps Piece's default.
SentencePieceProto::Piece SentencePieceProto::parsePiece(const std::uint8_t* bytes, std::size_t start,
                                                         std::size_t end) {
    Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        const std::uint64_t key = readVarint(bytes, end, offset);
        // A key of 0x0A, for example, is field 1 with wire type 2.
        const std::uint64_t field = key >> 3;
        const std::uint64_t wireType = key & 7;
        if (field == 1 && wireType == 2) {
            const std::size_t length = readLength(bytes, end, offset);
            std::string_view text(reinterpret_cast<const char*>(bytes + offset), length);
            if (!platform::system::unicode::isValidUtf8(text)) fail(ParseError::Kind::invalidUtf8);
            piece.piece.assign(text);
            offset += length;
        } else if (field == 2 && wireType == 5) {
            requireRoom(offset, end, 4);
            // Built byte by byte from little-endian order, so the host's byte order and the
            // alignment of the data do not matter.
            std::uint32_t bits = static_cast<std::uint32_t>(bytes[offset]) |
                                 static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
            std::memcpy(&piece.score, &bits, 4);
            offset += 4;
        } else if (field == 3 && wireType == 0) {
            piece.type = static_cast<std::int64_t>(readVarint(bytes, end, offset));
        } else {
            skipField(bytes, end, offset, wireType);
        }
    }
    return piece;
}

bool SentencePieceProto::Piece::matchesText() const {
    switch (static_cast<Type>(type)) {
        case Type::unknown:
        case Type::control:
        case Type::unused:
        case Type::byte: return false;
        // Normal and userDefined pieces land here, as do numbers without an enumerator, such as 7.
        default: return true;
    }
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t count = data.size();
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    while (offset < count) {
        const std::uint64_t key = readVarint(bytes, count, offset);
        const std::uint64_t field = key >> 3;
        const std::uint64_t wireType = key & 7;
        if (field == 1 && wireType == 2) {
            const std::size_t length = readLength(bytes, count, offset);
            const std::size_t end = offset + length;
            // An empty message still adds a default piece, which keeps every later index, used as
            // the token id, in step with the file.
            pieces.push_back(parsePiece(bytes, offset, end));
            offset = end;
        } else {
            skipField(bytes, count, offset, wireType);
        }
    }
    return pieces;
}

}  // namespace zuruduve
