/*
 * Reads the protobuf wire format from a block of bytes, one field at a time. A caller loops on
 * next(), which decodes a key, stores the payload in a Field and moves past it, then picks the
 * as... or append... function that fits the field number; these check the wire type and throw
 * ProtobufError on a mismatch. Nested messages and packed lists are read by a further reader or
 * loop over the field's bytes.
 */
#include "platform/ml/package/ProtobufReader.hpp"

#include <cstring>

namespace ml::package {

// Each byte gives seven bits, lowest group first, and its top bit says that another follows: AC 02
// is 44 + (2 << 7) = 300. Shifts run from 0 to 63, so ten bytes are the limit and the shift stays
// below the width of the type.
std::uint64_t ProtobufReader::varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos_ >= data_.size()) throw ProtobufError("truncated varint");
        const auto b = static_cast<std::uint8_t>(data_[pos_++]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    throw ProtobufError("varint longer than 10 bytes");
}

// Returns false just when the data ends between fields; an end inside a field throws. The key
// holds the field number above three bits of wire type: 0x12 is 18, so field 2 with type 2.
bool ProtobufReader::next(Field& f) {
    if (pos_ >= data_.size()) return false;
    const std::uint64_t key = varint();
    const std::uint64_t number = key >> 3;
    if (number == 0 || number > 0x1fffffff) throw ProtobufError("invalid field number");
    // Clears what the previous field left, since a caller may pass the same Field on each round.
    f = Field{};
    f.number = static_cast<std::uint32_t>(number);
    const auto wt = static_cast<unsigned>(key & 7);
    switch (wt) {
        case 0:
            f.type = WireType::varint;
            f.value = varint();
            return true;
        case 1:
            if (data_.size() - pos_ < 8) throw ProtobufError("truncated fixed64 field");
            f.type = WireType::fixed64;
            // memcpy is used because the payload may start at an unaligned address.
            std::memcpy(&f.value, data_.data() + pos_, 8);
            pos_ += 8;
            return true;
        case 2: {
            const std::uint64_t n = varint();
            // Comparing with the remaining size avoids pos_ + n, which could wrap around for a
            // huge length. pos_ does not exceed the size, so the subtraction cannot wrap.
            if (n > data_.size() - pos_) throw ProtobufError("length-delimited field runs past the end");
            f.type = WireType::bytes;
            f.bytes = data_.substr(pos_, static_cast<std::size_t>(n));
            pos_ += static_cast<std::size_t>(n);
            return true;
        }
        case 5: {
            if (data_.size() - pos_ < 4) throw ProtobufError("truncated fixed32 field");
            f.type = WireType::fixed32;
            std::uint32_t v;
            std::memcpy(&v, data_.data() + pos_, 4);
            f.value = v;
            pos_ += 4;
            return true;
        }
        default:
            // Groups (3, 4) are not used by the model format.
            throw ProtobufError("unsupported wire type " + std::to_string(wt) + " for field " + std::to_string(number));
    }
}

std::int64_t ProtobufReader::asInt64(const Field& f) {
    if (f.type != WireType::varint) throw ProtobufError("field " + std::to_string(f.number) + " is not a varint");
    return static_cast<std::int64_t>(f.value);
}

// A negative int32 travels as a sign-extended 64-bit varint, so the low 32 bits hold the value: 64
// one-bits become -1. Higher bits are dropped without an error.
std::int32_t ProtobufReader::asInt32(const Field& f) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(asInt64(f) & 0xffffffffu));
}

bool ProtobufReader::asBool(const Field& f) { return asInt64(f) != 0; }

float ProtobufReader::asFloat(const Field& f) {
    if (f.type != WireType::fixed32) throw ProtobufError("field " + std::to_string(f.number) + " is not a float");
    // next() widened the four bytes to 64 bits; narrowing restores the bit pattern, so 0x3f800000
    // gives 1.0.
    const auto u = static_cast<std::uint32_t>(f.value);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

double ProtobufReader::asDouble(const Field& f) {
    if (f.type != WireType::fixed64) throw ProtobufError("field " + std::to_string(f.number) + " is not a double");
    double v;
    std::memcpy(&v, &f.value, 8);
    return v;
}

std::string ProtobufReader::asString(const Field& f) {
    if (f.type != WireType::bytes) throw ProtobufError("field " + std::to_string(f.number) + " is not a string");
    return std::string(f.bytes);
}

// The new reader covers just the nested payload. next() has already moved the parent past it, so
// both can be read independently.
ProtobufReader ProtobufReader::asMessage(const Field& f) {
    if (f.type != WireType::bytes) throw ProtobufError("field " + std::to_string(f.number) + " is not a message");
    return ProtobufReader(f.bytes);
}

namespace {
// Callers pass the length the list would have after the append, and a length equal to the cap is
// accepted.
void checkCap(std::size_t size, std::size_t cap) {
    if (size > cap) throw ProtobufError("repeated field too long");
}
}  // namespace

// Accepts both encodings of a repeated field: one varint per field, or a packed run such as 03 AC
// 02 for 3 and 300. The cap applies to the whole of out, including values from earlier fields, and
// is tested per value because a packed run does not state its count.
void ProtobufReader::appendVarints(const Field& f, std::vector<std::int64_t>& out, std::size_t cap) {
    if (f.type == WireType::varint) {
        checkCap(out.size() + 1, cap);
        out.push_back(static_cast<std::int64_t>(f.value));
        return;
    }
    if (f.type != WireType::bytes) throw ProtobufError("field " + std::to_string(f.number) + " is not a list of integers");
    ProtobufReader r(f.bytes);
    while (!r.atEnd()) {
        checkCap(out.size() + 1, cap);
        out.push_back(static_cast<std::int64_t>(r.varint()));
    }
}

void ProtobufReader::appendFloats(const Field& f, std::vector<double>& out, std::size_t cap) {
    if (f.type == WireType::fixed32) {
        checkCap(out.size() + 1, cap);
        out.push_back(asFloat(f));
        return;
    }
    if (f.type != WireType::bytes || f.bytes.size() % 4) throw ProtobufError("field " + std::to_string(f.number) + " is not a list of floats");
    // Four bytes per value give the count in advance, 12 bytes being 3 floats, so one check before
    // the loop is enough and a refused list adds nothing to out.
    checkCap(out.size() + f.bytes.size() / 4, cap);
    for (std::size_t k = 0; k < f.bytes.size(); k += 4) {
        float v;
        std::memcpy(&v, f.bytes.data() + k, 4);
        out.push_back(v);
    }
}

void ProtobufReader::appendDoubles(const Field& f, std::vector<double>& out, std::size_t cap) {
    if (f.type == WireType::fixed64) {
        checkCap(out.size() + 1, cap);
        out.push_back(asDouble(f));
        return;
    }
    // As with floats, but with eight bytes per value: 24 bytes are 3 doubles, 20 bytes are
    // refused, and an empty payload adds nothing.
    if (f.type != WireType::bytes || f.bytes.size() % 8) throw ProtobufError("field " + std::to_string(f.number) + " is not a list of doubles");
    checkCap(out.size() + f.bytes.size() / 8, cap);
    for (std::size_t k = 0; k < f.bytes.size(); k += 8) {
        double v;
        std::memcpy(&v, f.bytes.data() + k, 8);
        out.push_back(v);
    }
}

}  // namespace ml::package
