/*
 * Reads a whole file under a size cap, parses JSON text and converts a JSON number to a bounded
 * 64-bit integer. Failures to read or parse surface as std::runtime_error with readable text,
 * while an unsuitable number is just an empty optional, so the caller can name the member in its
 * own message.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"

namespace zuruduve::supertonic3json {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path, std::uintmax_t maxBytes) {
    std::error_code ec;
    // The error-code form does not throw. A missing path, a directory and a failed status query
    // all end here.
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("The file \"" + path.filename().string() + "\" couldn't be opened because there is no such file.");
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("The file \"" + path.filename().string() + "\" couldn't be read: " + ec.message());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxBytes)
        throw std::runtime_error("The file \"" + path.filename().string() + "\" is too large (" +
                                 std::to_string(size) + " bytes, at most " + std::to_string(maxBytes) + ").");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("The file \"" + path.filename().string() + "\" couldn't be opened.");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives a short read, which is refused rather than
    // returned with zero bytes at its end.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        throw std::runtime_error("The file \"" + path.filename().string() + "\" couldn't be read completely.");
    return bytes;
}

nlohmann::json parse(const std::string& text, const std::string& failurePrefix) {
    try {
        return platform::system::JsonReader::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(failurePrefix + e.what());
    }
}

std::optional<std::int64_t> integer(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values. Reading one above 2^63 - 1 as signed would change its value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        const auto s = static_cast<std::int64_t>(v);
        if (s < min || s > max) return std::nullopt;
        return s;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Refuses infinities, NaN and fractions: 44100.0 passes and 44100.5 does not.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < static_cast<double>(min) || d > static_cast<double>(max)) return std::nullopt;
        // 2^63 itself rounds into range as a double; refuse it.
        if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace zuruduve::supertonic3json
