/*
 * Encodes a SentencePiece model as protobuf bytes by hand. The free functions build single fields
 * as strings, and the writer nests them: an inner message is finished first, because its length
 * goes before it. Each call appends to bytes_, so pieces are stored in call order.
 */
#include "tests/support/SentencePieceModelWriter.hpp"

#include <cstdio>
#include <cstring>

namespace testsupport {

// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// The do loop makes 0 come out as one byte.
std::string protoVarint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out += static_cast<char>(b);
    } while (value);
    return out;
}

std::string protoKey(std::uint64_t field, int wireType) {
    return protoVarint((field << 3) | static_cast<std::uint64_t>(wireType));
}

std::string protoBytesField(std::uint64_t field, const std::string& payload) {
    return protoKey(field, 2) + protoVarint(payload.size()) + payload;
}

std::string protoFloatField(std::uint64_t field, float value) {
    std::uint32_t bits;
    // Copies the bit pattern, which is then written lowest byte first: 1.0 (0x3F800000) gives 00
    // 00 80 3F.
    std::memcpy(&bits, &value, 4);
    std::string out = protoKey(field, 5);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return out;
}

std::string protoVarintField(std::uint64_t field, std::uint64_t value) { return protoKey(field, 0) + protoVarint(value); }

SentencePieceModelWriter& SentencePieceModelWriter::piece(const std::string& text, float score, int type) {
    const std::string message = protoBytesField(1, text) + protoFloatField(2, score) +
                                protoVarintField(3, static_cast<std::uint64_t>(type));
    bytes_ += protoBytesField(1, message);
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::bytePieces(float score) {
    for (int b = 0; b < 256; ++b) {
        char text[8];
        // Six characters and the terminator, as in "<0x0A>", fit the buffer of 8.
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        piece(text, score, 6);
    }
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::trainerSpec() {
    std::string spec = protoBytesField(1, "corpus.txt") + protoBytesField(2, "tokenizer") + protoVarintField(3, 1) +
                       protoVarintField(4, 4001) + protoFloatField(10, 0.9995f) + protoVarintField(35, 1);
    bytes_ += protoBytesField(2, spec);
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::normalizerSpec() {
    // The explicit length keeps the final zero byte, which a plain C string would lose.
    std::string spec = protoBytesField(1, "identity") + protoBytesField(2, std::string("\x01\x02\x03\x00", 4)) +
                       protoVarintField(3, 1) + protoVarintField(4, 1);
    bytes_ += protoBytesField(3, spec);
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

}  // namespace testsupport
