#pragma once
// Writes SentencePiece model files (protocol-buffers wire format) for tests:
// pieces with text and score, and the trainer and normaliser messages that
// readers must skip. The field helpers also build broken files.
//
//     testsupport::SentencePieceModelWriter w;
//     w.trainerSpec().piece("\u2581a", -1.0f).bytePieces().normalizerSpec();
//     testsupport::writeFile(dir / "tokenizer.model", w.bytes());
#include <cstdint>
#include <string>

namespace testsupport {

// Wire-format pieces.
std::string protoVarint(std::uint64_t value);
std::string protoKey(std::uint64_t field, int wireType);
std::string protoBytesField(std::uint64_t field, const std::string& payload);  // wire type 2
std::string protoFloatField(std::uint64_t field, float value);                 // wire type 5
std::string protoVarintField(std::uint64_t field, std::uint64_t value);        // wire type 0

class SentencePieceModelWriter {
public:
    // A piece message: text (field 1), score (field 2) and type (field 3).
    SentencePieceModelWriter& piece(const std::string& text, float score, int type = 1);
    // The 256 byte pieces "<0x00>" ... "<0xFF>" (type 6).
    SentencePieceModelWriter& bytePieces(float score = 0.0f);
    // A trainer specification (field 2) and a normaliser specification
    // (field 3) with a few typical fields, to be skipped by readers.
    SentencePieceModelWriter& trainerSpec();
    SentencePieceModelWriter& normalizerSpec();
    // Bytes appended as they stand.
    SentencePieceModelWriter& raw(const std::string& bytes);

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace testsupport
