/*
 * Reads a tensor file into memory once, then hands out copies of single tensors as floats, 32-bit
 * integers or a row-and-column table. The constructor must get through the length prefix, the JSON
 * header and each entry's byte range before the object exists, so the accessors rely on those
 * ranges without testing them again. An accessor looks up its entry by name, turns the range into
 * an element count by dtype and copies from the shared byte buffer. Only the table path compares a
 * tensor's shape with the number of values it holds.
 */
#include "zuruduve/TTS/Chatterbox/Assets/SafetensorsFile.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/accel/Half.hpp"
#include "platform/system/JsonReader.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"

namespace zuruduve {

namespace {

// The header length and the tensor values are copied out below with memcpy and no byte swapping,
// which is right only when the machine's byte order matches the file's.
static_assert(std::endian::native == std::endian::little, "tensor bytes are little-endian");

std::string readWholeFile(const std::filesystem::path& url) {
    std::ifstream in(url, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot open file", url, std::make_error_code(std::errc::no_such_file_or_directory));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read file", url, std::make_error_code(std::errc::io_error));
    return bytes;
}

// A whole, non-negative header number within 64 signed bits. Numbers the
// parser could only hold as floating point count when they are whole and in
// range; anything else (a fraction, 1e30, a negative) is no count.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value above the signed maximum would turn negative in the cast, so it is
        // refused first.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i < 0 ? std::nullopt : std::optional<std::int64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound is 2^63, the first double past the signed 64-bit range; casting it would be
        // undefined. So 4.0 gives 4, while 4.5 and 2^63 give no count.
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || d != std::floor(d)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string tensorPrefix(const std::string& name) { return "tensor '" + name + "'"; }

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    data_ = readWholeFile(url);
    const auto size = static_cast<std::int64_t>(data_.size());
    // Must come before the memcpy, which reads eight bytes unconditionally.
    if (size < 8) throw ChatterboxError::malformedAsset(name + ": truncated header");
    std::uint64_t raw = 0;
    std::memcpy(&raw, data_.data(), 8);
    const auto headerLength = static_cast<std::int64_t>(raw);
    // A stored length of 2^63 or more shows up here as negative. Comparing with size - 8, rather
    // than adding 8 to the length, cannot overflow: a 100-byte file allows a header of at most 92
    // bytes.
    if (headerLength < 0 || headerLength > size - 8) throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    const char* begin = data_.data() + 8;
    const nlohmann::json header =
        platform::system::JsonReader::parse(std::string_view(begin, static_cast<std::size_t>(headerLength)));
    if (!header.is_object()) throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    dataStart_ = 8 + headerLength;
    const std::int64_t room = size - dataStart_;

    for (const auto& [key, member] : header.items()) {
        // This reserved key holds free-form text about the file, not a tensor, so the entry checks
        // below must not see it.
        if (key == "__metadata__") continue;
        auto bad = [&] { return ChatterboxError::malformedAsset(name + ": entry " + key); };
        if (!member.is_object() || member.empty()) throw bad();
        const auto dtype = member.find("dtype");
        const auto shape = member.find("shape");
        const auto offsets = member.find("data_offsets");
        if (dtype == member.end() || !dtype->is_string() || shape == member.end() || !shape->is_array() ||
            offsets == member.end() || !offsets->is_array() || offsets->size() != 2)
            throw bad();
        Entry e;
        e.dtype = dtype->get<std::string>();
        // An empty shape array is accepted and means a scalar. A dimension of zero is accepted
        // too.
        for (const auto& d : *shape) {
            const auto dim = wholeNumber(d);
            if (!dim) throw bad();
            e.shape.push_back(*dim);
        }
        const auto lo = wholeNumber((*offsets)[0]);
        const auto hi = wholeNumber((*offsets)[1]);
        // Offsets count from the end of the header and the end is exclusive, so an end equal to
        // room is still inside the file. Equal offsets describe an empty tensor. With these bounds
        // kept, dataStart_ plus begin or end stays within data_.
        if (!lo || !hi || *lo > *hi || *hi > room) throw bad();
        e.begin = *lo;
        e.end = *hi;
        entries_.insert_or_assign(key, std::move(e));
    }
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return it->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const std::int64_t bytes = e.end - e.begin;
    // Every dtype but F32 is measured as two bytes here; those that are not F16 are turned away in
    // the last branch below.
    const std::int64_t elementSize = e.dtype == "F32" ? 4 : 2;
    if (bytes % elementSize != 0)
        throw ChatterboxError::malformedAsset(tensorPrefix(name) + ": " + std::to_string(bytes) + " bytes not " +
                                              std::to_string(elementSize) + "-aligned");
    const char* src = data_.data() + dataStart_ + e.begin;
    const auto count = static_cast<std::size_t>(bytes / elementSize);
    std::vector<float> out;
    if (e.dtype == "F32") {
        out.resize(count);
        if (count) std::memcpy(out.data(), src, count * 4);
    } else if (e.dtype == "F16") {
        // A tensor can start at any byte of the buffer, so the halves are copied into aligned
        // storage before being widened, not read through a cast pointer.
        std::vector<std::uint16_t> halves(count);
        if (count) std::memcpy(halves.data(), src, count * 2);
        out.resize(count);
        platform::accel::halfToFloat(halves.data(), out.data(), count);
    } else {
        throw ChatterboxError::malformedAsset(tensorPrefix(name) + ": unsupported dtype " + e.dtype);
    }
    return out;
}

std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const Entry& e = entry(name);
    // Integers are never converted from another dtype. With I32, a 12-byte range gives three
    // values.
    if (e.dtype != "I32") throw ChatterboxError::malformedAsset(tensorPrefix(name) + ": expected I32, got " + e.dtype);
    const std::int64_t bytes = e.end - e.begin;
    if (bytes % 4 != 0)
        throw ChatterboxError::malformedAsset(tensorPrefix(name) + ": " + std::to_string(bytes) + " bytes not 4-aligned");
    std::vector<std::int32_t> out(static_cast<std::size_t>(bytes / 4));
    if (!out.empty()) std::memcpy(out.data(), data_.data() + dataStart_ + e.begin, out.size() * 4);
    return out;
}

ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& e = entry(name);
    ChatterboxTables::Table t;
    // The last dimension becomes the columns and the rest are multiplied into rows: shape [1, 34,
    // 1024] gives 34 rows of 1024, [500] gives one row of 500, and a scalar gives one by one.
    t.cols = e.shape.empty() ? 1 : e.shape.back();
    std::int64_t rows = 1;
    bool overflow = false;
    // On overflow the builtin stores a wrapped product and returns true, so the flag is
    // accumulated and tested before either product is used. Writing i + 1 < size keeps an empty
    // shape from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < e.shape.size(); ++i) overflow |= __builtin_mul_overflow(rows, e.shape[i], &rows);
    std::int64_t total = 0;
    overflow |= __builtin_mul_overflow(rows, t.cols, &total);
    if (overflow) throw ChatterboxError::malformedAsset(tensorPrefix(name) + ": shape overflow");
    t.rows = rows;
    t.values = floatValues(name);
    // Table::row does plain pointer arithmetic, so this equality is what keeps rows 0 to rows - 1
    // inside values.
    if (static_cast<std::int64_t>(t.values.size()) != total)
        throw ChatterboxError::malformedAsset(tensorPrefix(name) + " shape/data mismatch");
    return t;
}

}  // namespace zuruduve
