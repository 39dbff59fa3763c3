#pragma once
// A small reader of the protobuf wire format (varints, fixed 32/64-bit and
// length-delimited fields) over bytes in memory, for the model package's
// model.mlmodel. It decodes fields by number as the message definitions give
// them; there is no generated code. Every read is bounds-checked: a
// truncated or malformed message throws ProtobufError.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ml::package {

class ProtobufError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProtobufReader {
public:
    enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

    struct Field {
        std::uint32_t number = 0;
        WireType type = WireType::varint;
        std::uint64_t value = 0;  // varint and fixed values
        std::string_view bytes;   // length-delimited payload
    };

    ProtobufReader() = default;
    explicit ProtobufReader(std::string_view data) : data_(data) {}

    // Reads the next field; false at the end of the message.
    bool next(Field& f);
    bool atEnd() const noexcept { return pos_ >= data_.size(); }

    // Interpretations of a field's value.
    static std::int64_t asInt64(const Field& f);
    static std::int32_t asInt32(const Field& f);
    static bool asBool(const Field& f);
    static float asFloat(const Field& f);    // fixed32
    static double asDouble(const Field& f);  // fixed64
    static std::string asString(const Field& f);
    static ProtobufReader asMessage(const Field& f);

    // Repeated scalars, packed or one field per value (both encodings are legal).
    static void appendVarints(const Field& f, std::vector<std::int64_t>& out, std::size_t cap);
    static void appendFloats(const Field& f, std::vector<double>& out, std::size_t cap);
    static void appendDoubles(const Field& f, std::vector<double>& out, std::size_t cap);

private:
    std::uint64_t varint();
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace ml::package
