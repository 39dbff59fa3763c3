#include "platform/ml/ops/StoredWeight.hpp"

#include <algorithm>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

namespace accel = platform::accel;

namespace {

// One-row products split over the pool above this many weight bytes: below
// it, waking threads costs more than the bandwidth they add.
constexpr std::size_t kRowSplitBytes = std::size_t{256} << 10;
// Panel of expanded weights per thread (1 MB): large enough that repacking
// the activations once per panel stays small beside the product.
constexpr std::size_t kPanelFloats = std::size_t{256} << 10;

std::uint32_t bitsAt(const std::uint8_t* p, std::int64_t k, int bits) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits);
    const std::uint64_t byte = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    std::uint32_t v = static_cast<std::uint32_t>(p[byte]) >> shift;
    if (shift + static_cast<unsigned>(bits) > 8) v |= static_cast<std::uint32_t>(p[byte + 1]) << (8 - shift);
    return v & ((1u << bits) - 1u);
}

float* threadBuffer(std::size_t n) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

}  // namespace

float StoredWeight::raw(std::int64_t k) const noexcept {
    switch (codec) {
        case Codec::f16: return accel::halfToFloat(static_cast<const std::uint16_t*>(data)[k]);
        case Codec::i8: return static_cast<const std::int8_t*>(data)[k];
        case Codec::u8: return static_cast<const std::uint8_t*>(data)[k];
        case Codec::bits: {
            const std::uint32_t v = bitsAt(static_cast<const std::uint8_t*>(data), k, bits);
            if (isSigned && (v & (1u << (bits - 1)))) return static_cast<float>(static_cast<std::int32_t>(v) - (1 << bits));
            return static_cast<float>(v);
        }
    }
    return 0;
}

float StoredWeight::at(std::int64_t r, std::int64_t c) const noexcept {
    const float v = raw(r * cols + c);
    if (map == Map::none) return v;
    const std::int64_t g = (r / rowBlock) * colGroups + c / colBlock;
    if (map == Map::affine) return scale[static_cast<std::size_t>(g)] * (v - (zero.empty() ? 0.0f : zero[static_cast<std::size_t>(g)]));
    return lut[static_cast<std::size_t>(g * palette + static_cast<std::int64_t>(v))];
}

void StoredWeight::decodeRow(std::int64_t r, std::int64_t c0, std::int64_t c1, float* dst) const noexcept {
    const std::int64_t base = r * cols;
    const std::int64_t g0 = (r / rowBlock) * colGroups;
    for (std::int64_t c = c0; c < c1;) {
        const std::int64_t cg = c / colBlock;
        const std::int64_t end = std::min(c1, (cg + 1) * colBlock);
        const auto n = static_cast<std::size_t>(end - c);
        const std::int64_t k = base + c;
        float* d = dst + (c - c0);
        const auto g = static_cast<std::size_t>(g0 + cg);
        const float s = map == Map::affine ? scale[g] : 1.0f;
        const float z = map == Map::affine && !zero.empty() ? zero[g] : 0.0f;
        if (codec == Codec::i8 && map != Map::lut) {
            accel::expandInt8(static_cast<const std::int8_t*>(data) + k, n, s, z, d);
        } else if (codec == Codec::u8 && map != Map::lut) {
            accel::expandUint8(static_cast<const std::uint8_t*>(data) + k, n, s, z, d);
        } else if (codec == Codec::f16) {
            accel::expandHalf(static_cast<const std::uint16_t*>(data) + k, n, d);
            if (map == Map::affine)
                for (std::size_t j = 0; j < n; ++j) d[j] = s * (d[j] - z);
        } else if (map == Map::lut) {
            const float* table = lut.data() + g * static_cast<std::size_t>(palette);
            const auto* p = static_cast<const std::uint8_t*>(data);
            if (codec == Codec::u8) {
                for (std::size_t j = 0; j < n; ++j) d[j] = table[p[static_cast<std::size_t>(k) + j]];
            } else if (bits == 4 && k % 2 == 0) {
                const std::uint8_t* q = p + k / 2;
                std::size_t j = 0;
                for (; j + 2 <= n; j += 2) {
                    d[j] = table[q[j / 2] & 15u];
                    d[j + 1] = table[q[j / 2] >> 4];
                }
                if (j < n) d[j] = table[q[j / 2] & 15u];
            } else {
                for (std::size_t j = 0; j < n; ++j) d[j] = table[bitsAt(p, k + static_cast<std::int64_t>(j), bits)];
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) d[j] = s * (raw(k + static_cast<std::int64_t>(j)) - z);
        }
        c = end;
    }
}

void StoredWeight::decodeRange(std::int64_t k0, std::int64_t n, float* dst) const noexcept {
    if (cols <= 0) return;
    for (std::int64_t k = k0; k < k0 + n;) {
        const std::int64_t r = k / cols, c = k % cols;
        const std::int64_t take = std::min(cols - c, k0 + n - k);
        decodeRow(r, c, c + take, dst + (k - k0));
        k += take;
    }
}

float StoredWeight::dotRow(std::int64_t r, const float* x, const float* blockSums) const noexcept {
    const auto K = static_cast<std::size_t>(cols);
    const std::int64_t base = r * cols;
    if (map == Map::none && codec == Codec::f16) return accel::dotHalf(static_cast<const std::uint16_t*>(data) + base, x, K);
    if (map != Map::lut && (codec == Codec::i8 || codec == Codec::u8)) {
        // Per column group: scale * (sum q x - zero * sum x).
        const std::int64_t g0 = (r / rowBlock) * colGroups;
        float acc = 0;
        for (std::int64_t cg = 0; cg < colGroups; ++cg) {
            const std::int64_t c = cg * colBlock;
            const auto n = static_cast<std::size_t>(colBlock);
            const float d = codec == Codec::i8 ? accel::dotInt8(static_cast<const std::int8_t*>(data) + base + c, x + c, n)
                                               : accel::dotUint8(static_cast<const std::uint8_t*>(data) + base + c, x + c, n);
            if (map == Map::none) {
                acc += d;
                continue;
            }
            const auto g = static_cast<std::size_t>(g0 + cg);
            acc += scale[g] * (zero.empty() ? d : d - zero[g] * blockSums[cg]);
        }
        return acc;
    }
    float* buf = threadBuffer(K);
    decodeRow(r, 0, cols, buf);
    return accel::dotFloat(buf, x, K);
}

std::size_t StoredWeight::dataBytes() const noexcept {
    const auto n = static_cast<std::size_t>(rows * cols);
    return (n * static_cast<std::size_t>(bits) + 7) / 8;
}

std::size_t StoredWeight::residentBytes() const noexcept {
    return dataBytes() + (scale.size() + zero.size() + lut.size()) * sizeof(float);
}

bool StoredWeight::setGrid(const Shape& shape, const Shape& groups) {
    std::int64_t n = 1;
    for (int d = 0; d < groups.rank; ++d) n *= groups[d];
    rowGroups = colGroups = 1;
    rowBlock = std::max<std::int64_t>(rows, 1);
    colBlock = std::max<std::int64_t>(cols, 1);
    if (n == 1) return true;
    if (groups.rank != shape.rank || shape.rank == 0) return false;
    for (int d = 2; d < shape.rank; ++d)
        if (groups[d] != 1) return false;
    if (groups[0] <= 0 || shape[0] % groups[0] != 0) return false;
    rowGroups = groups[0];
    rowBlock = shape[0] / groups[0];
    if (shape.rank >= 2) {
        if (groups[1] <= 0 || shape[1] % groups[1] != 0) return false;
        colGroups = groups[1];
        colBlock = cols / groups[1];
    }
    return rowBlock > 0 && colBlock > 0;
}

std::shared_ptr<StoredWeight> storedBlob(DType dtype, const Shape& shape, const void* data, std::shared_ptr<void> keepAlive) {
    auto w = std::make_shared<StoredWeight>();
    switch (dtype) {
        case DType::fp16: w->codec = StoredWeight::Codec::f16; w->bits = 16; break;
        case DType::int8: w->codec = StoredWeight::Codec::i8; w->bits = 8; break;
        case DType::uint8: w->codec = StoredWeight::Codec::u8; w->bits = 8; break;
        case DType::int4: w->codec = StoredWeight::Codec::bits; w->bits = 4; w->isSigned = true; break;
        case DType::uint1: w->codec = StoredWeight::Codec::bits; w->bits = 1; break;
        case DType::uint2: w->codec = StoredWeight::Codec::bits; w->bits = 2; break;
        case DType::uint3: w->codec = StoredWeight::Codec::bits; w->bits = 3; break;
        case DType::uint4: w->codec = StoredWeight::Codec::bits; w->bits = 4; break;
        case DType::uint6: w->codec = StoredWeight::Codec::bits; w->bits = 6; break;
        default: return nullptr;
    }
    const std::int64_t n = shape.count();
    if (n < 0) return nullptr;
    w->rows = shape.rank == 0 ? 1 : shape[0];
    w->cols = w->rows == 0 ? 0 : n / w->rows;
    w->rowBlock = std::max<std::int64_t>(w->rows, 1);
    w->colBlock = std::max<std::int64_t>(w->cols, 1);
    if (w->codec == StoredWeight::Codec::f16 && reinterpret_cast<std::uintptr_t>(data) % 2 != 0) {
        // Packed once into aligned memory.
        const std::size_t bytes = static_cast<std::size_t>(n) * 2;
        auto copy = allocateAligned(bytes, false);
        std::memcpy(copy.get(), data, bytes);
        w->data = copy.get();
        w->keepAlive = std::move(copy);
        return w;
    }
    w->data = data;
    w->keepAlive = std::move(keepAlive);
    return w;
}

std::shared_ptr<void> materialise(const Tensor& t) {
    const StoredWeight& w = *t.stored;
    const std::int64_t n = t.count();
    auto mem = allocateAligned(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)) * 4, false);
    if (w.integerStorage()) {
        auto* out = static_cast<std::int32_t*>(mem.get());
        for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<std::int32_t>(w.raw(k));
        return mem;
    }
    auto* out = static_cast<float*>(mem.get());
    accel::parallelFor(static_cast<std::size_t>(n), std::size_t{1} << 20, [&](std::size_t b, std::size_t e) {
        w.decodeRange(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e - b), out + b);
    });
    return mem;
}

const float* denseWeight(ExecContext& ctx, const Tensor& w) {
    if (!w.stored) return w.f();
    const std::int64_t n = w.count();
    float* out = ctx.scratchFloats(static_cast<std::size_t>(n) + 1);
    accel::parallelFor(static_cast<std::size_t>(n), std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
        w.stored->decodeRange(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e - b), out + b);
    });
    return out;
}

WeightRows WeightRows::of(const Tensor& t, std::int64_t row0) {
    WeightRows w;
    w.row0 = row0;
    if (t.stored) {
        w.stored = t.stored;
        return w;
    }
    const std::int64_t rows = t.rank() == 0 ? 1 : t.shape[0];
    const std::int64_t cols = rows == 0 ? 0 : t.count() / rows;
    w.ld = static_cast<std::size_t>(cols);
    w.dense = t.f() + row0 * cols;
    return w;
}

void multiplyTransposed(const float* x, std::size_t M, std::size_t K, const WeightRows& w, std::size_t N, float beta,
                        float* out, std::size_t ldo) {
    if (M == 0 || N == 0) return;
    if (!w.stored) {
        if (M == 1) accel::sgemv(accel::Transpose::no, N, K, 1.0f, w.dense, w.ld, x, beta, out);
        else accel::sgemm(accel::Transpose::no, accel::Transpose::yes, M, N, K, 1.0f, x, K, w.dense, w.ld, beta, out, ldo);
        return;
    }
    const StoredWeight& s = *w.stored;
    const auto row0 = w.row0;
    if (M == 1) {
        // Sums of x per column group, for the zero points.
        std::vector<float> sums;
        if (s.map == StoredWeight::Map::affine && !s.zero.empty()) {
            sums.assign(static_cast<std::size_t>(s.colGroups), 0.0f);
            for (std::int64_t g = 0; g < s.colGroups; ++g)
                for (std::int64_t c = g * s.colBlock; c < (g + 1) * s.colBlock; ++c) sums[static_cast<std::size_t>(g)] += x[c];
        }
        const std::size_t rowBytes = std::max<std::size_t>(1, K * static_cast<std::size_t>(s.bits) / 8);
        // Each chunk reads at least 128 KB: smaller ones spend more on waking a
        // thread than they save.
        const std::size_t grain = std::max<std::size_t>(16, kRowSplitBytes / 2 / rowBytes);
        auto rowsFn = [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
                const float v = s.dotRow(row0 + static_cast<std::int64_t>(r), x, sums.data());
                out[r] = beta == 0.0f ? v : v + beta * out[r];
            }
        };
        if (N * rowBytes < kRowSplitBytes) rowsFn(0, N);
        else accel::parallelFor(N, grain, rowsFn);
        return;
    }
    // Panels of rows expanded into a per-thread buffer, then one sgemm each.
    std::size_t nb = std::clamp<std::size_t>(kPanelFloats / std::max<std::size_t>(K, 1), 16, 512);
    nb = (nb + 15) / 16 * 16;
    const std::size_t panels = (N + nb - 1) / nb;
    accel::parallelFor(panels, 1, [&](std::size_t pb, std::size_t pe) {
        float* buf = threadBuffer(nb * K + 1);
        for (std::size_t p = pb; p < pe; ++p) {
            const std::size_t n0 = p * nb, n1 = std::min(N, n0 + nb);
            for (std::size_t r = n0; r < n1; ++r)
                s.decodeRow(row0 + static_cast<std::int64_t>(r), 0, static_cast<std::int64_t>(K), buf + (r - n0) * K);
            accel::sgemmSerial(accel::Transpose::no, accel::Transpose::yes, M, n1 - n0, K, 1.0f, x, K, buf, K, beta,
                               out + n0, ldo);
        }
    });
}

void multiplyStored(const float* x, std::size_t ldx, std::size_t M, const StoredWeight& w, float* out) {
    const auto K = static_cast<std::size_t>(w.rows), N = static_cast<std::size_t>(w.cols);
    if (M == 0 || N == 0) return;
    if (K == 0) {
        std::memset(out, 0, M * N * 4);
        return;
    }
    const std::size_t nc = std::min<std::size_t>(N, 256);
    const std::size_t kb = std::max<std::size_t>(16, kPanelFloats / nc);
    const std::size_t tiles = (N + nc - 1) / nc;
    accel::parallelFor(tiles, 1, [&](std::size_t tb, std::size_t te) {
        float* buf = threadBuffer(kb * nc + 1);
        for (std::size_t t = tb; t < te; ++t) {
            const std::size_t n0 = t * nc, n1 = std::min(N, n0 + nc), width = n1 - n0;
            for (std::size_t k0 = 0; k0 < K; k0 += kb) {
                const std::size_t k1 = std::min(K, k0 + kb);
                for (std::size_t k = k0; k < k1; ++k)
                    w.decodeRow(static_cast<std::int64_t>(k), static_cast<std::int64_t>(n0), static_cast<std::int64_t>(n1),
                                buf + (k - k0) * width);
                accel::sgemmSerial(accel::Transpose::no, accel::Transpose::no, M, width, k1 - k0, 1.0f, x + k0, ldx, buf,
                                   width, k0 == 0 ? 0.0f : 1.0f, out + n0, N);
            }
        }
    });
}

}  // namespace ml::ops
