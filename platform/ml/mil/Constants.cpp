/*
 * Turns the constants of a parsed program into tensors. load checks the declared type and shape,
 * converts values written inline itself and hands blob references to fromBlob, which finds the
 * weight file, checks the blob against the declaration and then either refers to the mapped bytes
 * or converts them into a new tensor. Open files are cached by name and blob tensors by path and
 * offset, until releaseFiles clears both caches. Tensors that refer to the mapping hold the file
 * themselves, so they outlive that call.
 */
#include "platform/ml/mil/Constants.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::mil {

using ops::OwnedTensor;
using ops::Shape;
using ops::Storage;

// Values are packed without gaps, lowest bits first. With 3-bit values, element 2 starts at bit 6:
// two bits come from the top of byte 0 and the third from byte 1, shifted left by 2. At most two
// bytes are read per value, which is enough for widths up to 8.
void unpackBits(const std::byte* data, std::int64_t count, int bits, bool isSigned, std::int32_t* out) {
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
        const std::uint64_t byte = bit / 8;
        const unsigned shift = static_cast<unsigned>(bit % 8);
        std::uint32_t v = static_cast<std::uint32_t>(data[byte]) >> shift;
        // The second byte is read only when the value crosses into it, so the last value does not
        // read beyond the packed data. For 4-bit element 1 the sum is 4 + 4 = 8, and one byte is
        // enough.
        if (shift + static_cast<unsigned>(bits) > 8) v |= static_cast<std::uint32_t>(data[byte + 1]) << (8 - shift);
        v &= mask;
        std::int32_t s = static_cast<std::int32_t>(v);
        // Sign extension by subtraction: as a signed 4-bit value, 15 has its top bit set and
        // becomes 15 - 16 = -1, while 7 stays 7.
        if (isSigned && (v & (1u << (bits - 1)))) s -= static_cast<std::int32_t>(1u << bits);
        out[i] = s;
    }
}

namespace {

std::int32_t clampToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Drops the loader's own references only; a file is unmapped once no tensor holds it either.
// Loading a blob afterwards opens its file again.
void ConstantLoader::releaseFiles() {
    files_.clear();
    cache_.clear();
}

// Returns the shared mapping for a weight file, opening it on first use. The cache key is the bare
// file name, so paths that differ only in their directories lead to the same file.
std::shared_ptr<BlobFile> ConstantLoader::file(const std::string& path, int line) {
    // Only the last component counts: "@model_path/weights/weight.bin" -> weights/weight.bin.
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // These names could point away from the weights folder, or be cut short at an embedded zero
    // when passed to the system.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw MLModelError::malformedModel(milFile_, line, "invalid weight file path '" + path + "'");
    if (auto it = files_.find(name); it != files_.end()) return it->second;
    const auto full = modelDir_ / "weights" / name;
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a failed lookup is also reported
    // as a model error with the program's line.
    if (!std::filesystem::is_regular_file(full, ec))
        throw MLModelError::malformedModel(milFile_, line, "weight file '" + name + "' is missing");
    auto f = BlobFile::open(full);
    files_[name] = f;
    return f;
}

std::shared_ptr<OwnedTensor> ConstantLoader::load(const Literal& l) {
    auto bad = [&](const std::string& why) { return MLModelError::malformedModel(milFile_, l.line, why); };
    const ValueType& type = l.type;
    if (!type.isTensor() || type.variadicRank) throw bad("a constant must be a tensor of known rank");
    for (auto d : type.dims)
        if (d < 0) throw bad("a constant must have a fixed shape");
    Shape shape;
    // Whatever Shape::of throws is turned into a model error that carries the literal's line.
    try {
        shape = Shape::of(type.dims);
    } catch (const std::exception&) {
        throw bad("constant rank too large");
    }
    const std::int64_t n = shape.count();
    if (n < 0) throw bad("constant too large");
    const Payload& p = l.payload;
    // Blob references leave here, because the checks below concern values written in the program
    // text.
    if (p.kind == Payload::Kind::blob) return fromBlob(l, shape);
    const DType dt = type.dtype;
    const Storage st = ops::storageOf(dt);
    if (st == Storage::none) throw bad("constant of unknown type");
    if (st == Storage::str) {
        if (p.kind != Payload::Kind::strings || static_cast<std::int64_t>(p.strings.size()) != n)
            throw bad("expected " + std::to_string(n) + " string value(s)");
        return OwnedTensor::makeStrings(p.strings, shape);
    }
    if (p.kind != Payload::Kind::numbers) throw bad("expected numeric values for " + type.text());
    // The count must match exactly; a single number is not repeated to fill the shape, so a
    // constant of shape [4] needs four.
    if (static_cast<std::int64_t>(p.numbers.size()) != n)
        throw bad("expected " + std::to_string(n) + " value(s) for " + type.text() + ", found " +
                  std::to_string(p.numbers.size()));
    auto t = OwnedTensor::make(dt, shape);
    if (st == Storage::f32) {
        float* out = t->tensor.f();
        for (std::int64_t k = 0; k < n; ++k) {
            float v = static_cast<float>(p.numbers[static_cast<std::size_t>(k)]);
            // fp16 constants are held as 32-bit floats, but passing through half precision gives
            // them the value the declared type can hold: 0.1 becomes about 0.09998.
            if (dt == DType::fp16) v = platform::accel::halfToFloat(platform::accel::floatToHalf(v));
            out[k] = v;
        }
    } else {
        std::int32_t* out = t->tensor.i();
        for (std::int64_t k = 0; k < n; ++k) {
            const double v = p.numbers[static_cast<std::size_t>(k)];
            out[k] = dt == DType::boolean ? (v != 0 ? 1 : 0) : clampToInt32(v);
        }
    }
    return t;
}

// Checks run from the outside in: cache, file, metadata record, element type, then byte size. Only
// after the size is known to match the shape are n elements read from the blob.
std::shared_ptr<OwnedTensor> ConstantLoader::fromBlob(const Literal& l, const Shape& shape) {
    auto bad = [&](const std::string& why) { return MLModelError::malformedModel(milFile_, l.line, why); };
    const DType dt = l.type.dtype;
    const auto key = std::pair{l.payload.blob.path, l.payload.blob.offset};
    // One blob may be declared with different shapes, so a hit also needs the same shape and type.
    // Otherwise the tensor is built again and replaces the cached one at the end.
    if (auto it = cache_.find(key); it != cache_.end() && it->second->tensor.dtype == dt && it->second->tensor.shape == shape)
        return it->second;
    auto f = file(l.payload.blob.path, l.line);
    BlobFile::Blob b;
    try {
        b = f->blobAt(l.payload.blob.offset);
    } catch (const MLModelError& e) {
        // Reports the reason against the program line that refers to the blob, instead of against
        // the weight file.
        throw bad(e.reason());
    }
    const auto blobType = dtypeFromBlobCode(b.dtypeCode);
    if (!blobType || *blobType != dt)
        throw bad("blob at offset " + std::to_string(l.payload.blob.offset) + " holds element code " +
                  std::to_string(b.dtypeCode) + ", the program declares " + l.type.text());
    const std::int64_t n = shape.count();
    const int bits = bitWidth(dt);
    const std::uint64_t needBits = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bits);
    // Whole-byte types need an exact byte count. Packed types must match in bits and in bytes:
    // five uint3 values take 15 bits, so the blob must have 2 bytes and 1 padding bit, as 2 * 8 -
    // 1 = 15 and (15 + 7) / 8 = 2.
    if (bits % 8 == 0) {
        if (b.size != needBits / 8) throw bad("blob size " + std::to_string(b.size) + " does not match " + l.type.text());
    } else if (b.size * 8 - b.paddingBits != needBits || b.size != (needBits + 7) / 8) {
        throw bad("packed blob size does not match " + l.type.text());
    }
    std::shared_ptr<OwnedTensor> t;
    const std::byte* src = b.data;
    switch (dt) {
        case DType::fp32:
            // Floats may be read in place only from a 4-byte boundary; data stored elsewhere is
            // copied into an aligned tensor.
            if (reinterpret_cast<std::uintptr_t>(src) % 4 == 0) {
                t = OwnedTensor::view(dt, shape, src, f);  // in place: keeps the mapping alive
                t->mappedFrom = f;
            } else {
                t = OwnedTensor::make(dt, shape);
                std::memcpy(t->tensor.data, src, static_cast<std::size_t>(n) * 4);
            }
            break;
        case DType::fp16:
        case DType::int8:
        case DType::uint8:
        case DType::int4:
        case DType::uint1:
        case DType::uint2:
        case DType::uint3:
        case DType::uint4:
        case DType::uint6:
            // Kept as stored, in place in the mapping: kernels that read this
            // form use it directly, others get a dense copy at plan time.
            t = OwnedTensor::ofStored(dt, shape, ops::storedBlob(dt, shape, src, f));
            break;
        case DType::bf16:
        case DType::fp8e4m3:
        case DType::fp8e5m2: {
            // These formats are widened to 32-bit floats now, so the tensor no longer depends on
            // the mapping.
            t = OwnedTensor::make(dt, shape);
            for (std::int64_t k = 0; k < n; ++k) {
                float v;
                if (dt == DType::bf16) {
                    std::uint16_t h;
                    std::memcpy(&h, src + 2 * k, 2);
                    v = platform::accel::bfloat16ToFloat(h);
                } else {
                    const auto u = static_cast<std::uint8_t>(src[k]);
                    v = dt == DType::fp8e4m3 ? platform::accel::float8E4M3ToFloat(u) : platform::accel::float8E5M2ToFloat(u);
                }
                t->tensor.f()[k] = v;
            }
            break;
        }
        case DType::int16:
        case DType::uint16:
        case DType::int32:
        case DType::uint32: {
            t = OwnedTensor::make(dt, shape);
            // Integers of 16 and 32 bits all end up as int32. Each is read with memcpy because the
            // blob's address may not suit the type's alignment.
            std::int32_t* out = t->tensor.i();
            for (std::int64_t k = 0; k < n; ++k) {
                switch (dt) {
                    case DType::int16: { std::int16_t v; std::memcpy(&v, src + 2 * k, 2); out[k] = v; break; }
                    case DType::uint16: { std::uint16_t v; std::memcpy(&v, src + 2 * k, 2); out[k] = v; break; }
                    case DType::int32: { std::int32_t v; std::memcpy(&v, src + 4 * k, 4); out[k] = v; break; }
                    default: {
                        std::uint32_t v;
                        std::memcpy(&v, src + 4 * k, 4);
                        // Values above the int32 range saturate instead of turning negative:
                        // 4000000000 becomes 2147483647.
                        out[k] = v > 2147483647u ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(v);
                        break;
                    }
                }
            }
            break;
        }
        default:
            throw bad("type " + l.type.text() + " cannot be read from a weight file");
    }
    // Converted copies no longer need the mapped pages.
    if (!t->stored && t->tensor.data != static_cast<const void*>(src)) f->releaseBlob(b);
    // Reached only by a completed tensor, as every failure above throws, so a rejected blob is not
    // cached.
    cache_[key] = t;
    return t;
}

}  // namespace ml::mil
