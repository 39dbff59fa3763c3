#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"

using platform::accel::Isa;
using platform::accel::Transpose;

namespace {

struct Case {
    Transpose ta, tb;
    std::size_t M, N, K;
    std::size_t pad;  // extra elements per row of every operand (row strides above the minimum)
    float alpha, beta;
    bool bias = false;  // a bias per row of C added
};

std::vector<float> randomFloats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// An operand handed over block by block, as the kernel asks for it (at most
// maxOuter rows of op(A) or columns of op(B), 256 deep): entry (x, k) lies at
// m[x * ld + k] when `outerMajor`, else at m[k * ld + x], and the block is
// written in the same order.
platform::accel::PanelSource sourceOf(const std::vector<float>& m, std::size_t ld, bool outerMajor, bool transposed,
                                      std::size_t maxOuter) {
    platform::accel::PanelSource source;
    source.transposed = transposed;
    source.expand = [&m, ld, outerMajor, maxOuter](std::size_t k0, std::size_t kc, std::size_t x0, std::size_t nx, float* dst) {
        ASSERT_LE(nx, maxOuter);
        ASSERT_LE(kc, 256u);
        for (std::size_t x = 0; x < nx; ++x)
            for (std::size_t k = 0; k < kc; ++k)
                (outerMajor ? dst[x * kc + k] : dst[k * nx + x]) = outerMajor ? m[(x0 + x) * ld + k0 + k] : m[(k0 + k) * ld + x0 + x];
    };
    return source;
}

// Every shape against a double-precision product, on the AVX-512 tiles where
// the CPU has them and on the portable ones: edges of the 12 x 32 tiles (and
// foot tiles of up to 4 and 8 rows) and of the 144 x 256 x 1024 blocks,
// transposed operands, strides, alpha, beta
// (beta 0 must not read C, which starts as NaN there).
void checkAll() {
    const Case cases[] = {
        {Transpose::no, Transpose::no, 1, 1, 1, 0, 1, 0},
        {Transpose::no, Transpose::no, 12, 32, 16, 0, 1, 0},
        {Transpose::no, Transpose::no, 13, 33, 17, 3, 1, 0},
        {Transpose::no, Transpose::yes, 150, 70, 300, 5, 1, 0},
        {Transpose::yes, Transpose::no, 37, 1030, 20, 0, 0.5f, 1},
        {Transpose::yes, Transpose::yes, 145, 45, 257, 2, -2, 0.25f},
        {Transpose::no, Transpose::no, 20, 1100, 513, 0, 1, 1},
        {Transpose::no, Transpose::no, 256, 70, 300, 0, 1, 0, true},
        {Transpose::no, Transpose::yes, 25, 33, 17, 1, 0.5f, 1, true},
        // Column panels across the 1024-wide blocks, depth over one 256 block, rows past one tile block.
        {Transpose::no, Transpose::yes, 188, 1100, 300, 0, 1, 1},
        {Transpose::yes, Transpose::yes, 49, 65, 513, 3, 1, 0},
        // Foot tiles of 4 and 5 rows (the 4- and 8-row kernels at their widest and narrowest).
        {Transpose::no, Transpose::no, 40, 45, 33, 1, 1, 0},
        {Transpose::no, Transpose::yes, 17, 40, 70, 0, 1, 0.5f, true},
        // Rows over three even blocks, each kept packed for the second block of columns.
        {Transpose::no, Transpose::yes, 301, 1060, 270, 2, 1, 0.5f, true},
        {Transpose::yes, Transpose::no, 301, 1060, 270, 0, 1, 0},
    };
    for (const auto& c : cases) {
        const bool tA = c.ta == Transpose::yes, tB = c.tb == Transpose::yes;
        const std::size_t lda = (tA ? c.M : c.K) + c.pad, ldb = (tB ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
        const auto A = randomFloats((tA ? c.K : c.M) * lda, 1), B = randomFloats((tB ? c.N : c.K) * ldb, 2);
        auto C = c.beta == 0 ? std::vector<float>(c.M * ldc, std::nanf("")) : randomFloats(c.M * ldc, 3);
        const auto C0 = C;
        const auto bias = randomFloats(c.M, 4);
        platform::accel::packedSgemm(c.ta, c.tb, c.M, c.N, c.K, c.alpha, A.data(), lda, B.data(), ldb, c.beta, C.data(), ldc,
                                     c.bias ? bias.data() : nullptr);
        for (std::size_t m = 0; m < c.M; ++m) {
            for (std::size_t n = 0; n < c.N; ++n) {
                double want = 0, mag = 0;
                for (std::size_t k = 0; k < c.K; ++k) {
                    const double p = double(tA ? A[k * lda + m] : A[m * lda + k]) * (tB ? B[n * ldb + k] : B[k * ldb + n]);
                    want += p;
                    mag += std::fabs(p);
                }
                want = c.alpha * want + (c.beta == 0 ? 0.0 : c.beta * C0[m * ldc + n]) + (c.bias ? bias[m] : 0.0f);
                ASSERT_NEAR(C[m * ldc + n], want, 1e-5 * (mag * std::fabs(c.alpha) + 1)) << c.M << "x" << c.N << "x" << c.K << " at " << m << "," << n;
            }
            // The padding of each row of C is left alone.
            for (std::size_t n = c.N; n < ldc; ++n)
                ASSERT_TRUE(std::memcmp(&C[m * ldc + n], &C0[m * ldc + n], sizeof(float)) == 0);
        }
        // op(B) handed over strip by strip, as the kernel asks for it.
        const platform::accel::PanelSource source = sourceOf(B, ldb, tB, tB, 32);
        if (c.alpha == 1) {
            // Both operands handed over block by block: the same bits.
            const platform::accel::PanelSource rowsOf = sourceOf(A, lda, !tA, tA, 144);
            auto fromSources = C0;
            platform::accel::packedSgemm(c.M, c.N, c.K, rowsOf, source, c.beta, fromSources.data(), ldc,
                                         c.bias ? bias.data() : nullptr);
            ASSERT_EQ(std::memcmp(fromSources.data(), C.data(), C.size() * sizeof(float)), 0) << c.M << "x" << c.N << "x" << c.K;
            // op(A) packed once beforehand, op(B) from its source: the same bits.
            std::vector<float> packed(platform::accel::packedRowsSize(c.M, c.K), std::nanf(""));
            platform::accel::packRows(c.ta, c.M, c.K, A.data(), lda, packed.data(), 0, platform::accel::packedRowsPanels(c.M, c.K));
            auto fromPacked = C0;
            platform::accel::packedSgemmRows(c.M, c.N, c.K, packed.data(), source, c.beta, fromPacked.data(), ldc,
                                             c.bias ? bias.data() : nullptr);
            ASSERT_EQ(std::memcmp(fromPacked.data(), C.data(), C.size() * sizeof(float)), 0) << c.M << "x" << c.N << "x" << c.K;
        }
        if (c.bias) continue;
        // op(A) packed once for the whole product (in two runs of panels), and
        // for a weight [N, K] op(B) as column panels: the same bits.
        std::vector<float> rows(platform::accel::packedRowsSize(c.M, c.K));
        const std::size_t panels = platform::accel::packedRowsPanels(c.M, c.K);
        platform::accel::packRows(c.ta, c.M, c.K, A.data(), lda, rows.data(), 0, panels / 2);
        platform::accel::packRows(c.ta, c.M, c.K, A.data(), lda, rows.data(), panels / 2, panels);
        auto fromRows = C0;
        platform::accel::packedSgemmRows(c.M, c.N, c.K, c.alpha, rows.data(), c.tb, B.data(), ldb, c.beta, fromRows.data(), ldc);
        ASSERT_EQ(std::memcmp(fromRows.data(), C.data(), C.size() * sizeof(float)), 0) << c.M << "x" << c.N << "x" << c.K;
        if (tB) {
            std::vector<float> columns(platform::accel::packedColumnsSize(c.N, c.K), std::nanf(""));
            platform::accel::packColumns(c.N, c.K, B.data(), ldb, 0, (c.N + 31) / 32, columns.data());
            auto fromColumns = C0;
            platform::accel::packedSgemmColumns(c.M, c.N, c.K, c.alpha, rows.data(), columns.data(), c.beta, fromColumns.data(), ldc);
            ASSERT_EQ(std::memcmp(fromColumns.data(), C.data(), C.size() * sizeof(float)), 0) << c.M << "x" << c.N << "x" << c.K;
        }
        // op(B) handed over strip by strip packs to the same panels: the same bits.
        auto fromSource = C0;
        platform::accel::packedSgemm(c.ta, c.M, c.N, c.K, c.alpha, A.data(), lda, source, c.beta, fromSource.data(), ldc);
        ASSERT_EQ(std::memcmp(fromSource.data(), C.data(), C.size() * sizeof(float)), 0) << c.M << "x" << c.N << "x" << c.K;
    }
}

// C as the packed kernels sum it, in scalar steps: each entry one chain of
// fused multiply-adds in depth order per 256-deep block, closed as alpha *
// sum (the bias fused in, first block only), then beta * C fused onto that
// (C read only where beta != 0; 1 for the later blocks).
std::vector<float> fusedSums(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha,
                             const std::vector<float>& A, std::size_t lda, const std::vector<float>& B, std::size_t ldb, float beta,
                             std::vector<float> C, std::size_t ldc, const float* bias) {
    const bool tA = ta == Transpose::yes, tB = tb == Transpose::yes;
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t n = 0; n < N; ++n) {
            float c = C[m * ldc + n];
            for (std::size_t k0 = 0; k0 < K; k0 += 256) {
                float sum = 0.0f;
                for (std::size_t k = k0; k < std::min(K, k0 + 256); ++k)
                    sum = std::fma(tA ? A[k * lda + m] : A[m * lda + k], tB ? B[n * ldb + k] : B[k * ldb + n], sum);
                const float closed = bias && k0 == 0 ? std::fma(alpha, sum, bias[m]) : alpha * sum;
                const float b = k0 == 0 ? beta : 1.0f;
                c = b != 0.0f ? std::fma(b, c, closed) : closed;
            }
            C[m * ldc + n] = c;
        }
    return C;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The instruction sets this CPU runs whose packed kernel serves products.
std::vector<Isa> packedIsas() {
    std::vector<Isa> out;
    for (const Isa isa : testsupport::everyIsa()) {
        platform::accel::overrideIsa(isa);
        if (platform::accel::packedGemmActive()) out.push_back(isa);
    }
    platform::accel::overrideIsa(std::nullopt);
    return out;
}

}  // namespace

// On each instruction set's micro-kernels the CPU has (NEON, AVX2, AVX-512),
// and the portable ones.
TEST(PackedGemm, MatchesTheDoublePrecisionProduct) {
    for (const Isa isa : testsupport::everyIsa()) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        platform::accel::overrideIsa(isa);
        checkAll();
    }
    platform::accel::overrideIsa(std::nullopt);
}

// The AVX2 sub-tiles sum each entry as the AVX-512 tile does: the same bits,
// at every edge of the tiles (rows of the 4-, 8- and 12-row kernels and of the
// 6-row sub-tiles, columns past a half or a whole panel), with alpha, beta and
// a bias, over depths past whole blocks, and on the kernels that stream the
// panels of a weight. Only where the CPU has AVX-512.
TEST(PackedGemm, AvxTwoGivesTheBitsOfAvx512) {
    if (platform::accel::cpuIsa() != Isa::avx512) GTEST_SKIP() << "no AVX-512 to compare with";
    const std::size_t K = 300;
    for (const std::size_t M : {1, 5, 7, 12, 13, 19, 50}) {
        for (const std::size_t N : {1, 9, 16, 17, 31, 33, 70}) {
            const auto A = randomFloats(M * K, 5), B = randomFloats(N * K, 6), C0 = randomFloats(M * N, 7), bias = randomFloats(M, 8);
            std::vector<float> rows(platform::accel::packedRowsSize(M, K)), columns(platform::accel::packedColumnsSize(N, K));
            platform::accel::packRows(Transpose::no, M, K, A.data(), K, rows.data(), 0, platform::accel::packedRowsPanels(M, K));
            platform::accel::packColumns(N, K, B.data(), K, 0, (N + 31) / 32, columns.data());
            std::vector<float> got[2], streamed[2];
            const Isa isas[2] = {Isa::avx2, Isa::avx512};
            for (int i = 0; i < 2; ++i) {
                platform::accel::overrideIsa(isas[i]);
                got[i] = C0;
                platform::accel::packedSgemm(Transpose::no, Transpose::yes, M, N, K, 0.75f, A.data(), K, B.data(), K, -0.5f,
                                             got[i].data(), N, bias.data());
                streamed[i] = C0;
                platform::accel::packedSgemmColumns(M, N, K, 0.75f, rows.data(), columns.data(), -0.5f, streamed[i].data(), N);
            }
            ASSERT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0) << M << "x" << N;
            ASSERT_EQ(std::memcmp(streamed[0].data(), streamed[1].data(), got[0].size() * sizeof(float)), 0) << M << "x" << N;
        }
    }
    platform::accel::overrideIsa(std::nullopt);
}

TEST(PackedGemm, ServesWhereTheCpuHasAvxTwoOrNeon) {
    platform::accel::overrideIsa(Isa::generic);
    EXPECT_FALSE(platform::accel::packedGemmActive());
    for (const Isa isa : {Isa::avx2, Isa::neon}) {
        platform::accel::overrideIsa(isa);
        EXPECT_EQ(platform::accel::packedGemmActive(),
                  platform::accel::isaForSetting(platform::accel::isaName(isa), platform::accel::cpuIsa()) == isa)
            << platform::accel::isaName(isa);
    }
    platform::accel::overrideIsa(std::nullopt);
}

// Every packed kernel this CPU runs (NEON; AVX2 and AVX-512) gives the bits
// of the scalar fused sums, so all give the same bits for the same inputs:
// foot tiles of 1 to 13 rows and rows past a tile, columns at and past the
// NEON, AVX2 and AVX-512 sub-tiles and panels, depths of one step, just
// under, at and past whole 256-deep blocks, both operands either way round,
// alpha, beta (0 never reads C), a bias; and op(B) from kept column panels.
TEST(PackedGemm, EveryKernelGivesTheBitsOfTheScalarFusedSums) {
    const auto isas = packedIsas();
    if (isas.empty()) GTEST_SKIP() << "no packed kernel runs on this machine";
    struct Operands {
        Transpose ta, tb;
        float alpha, beta;
        bool bias;
    };
    const Operands kinds[] = {{Transpose::no, Transpose::yes, 1.0f, 0.0f, false},
                              {Transpose::no, Transpose::no, 0.75f, -0.5f, true},
                              {Transpose::yes, Transpose::yes, -1.25f, 1.0f, false},
                              {Transpose::yes, Transpose::no, 1.0f, 0.25f, true}};
    for (const Isa isa : isas) {
        platform::accel::overrideIsa(isa);
        std::size_t kind = 0;
        for (const std::size_t K : {1, 255, 256, 257, 513})
            for (const std::size_t M : {1, 4, 5, 8, 11, 12, 13, 25, 50})
                for (const std::size_t N : {1, 7, 8, 9, 16, 31, 33, 65}) {
                    const Operands& o = kinds[kind++ % std::size(kinds)];
                    const bool tA = o.ta == Transpose::yes, tB = o.tb == Transpose::yes;
                    const std::size_t lda = tA ? M : K, ldb = tB ? K : N;
                    const auto A = randomFloats(M * K, 9), B = randomFloats(N * K, 10), bias = randomFloats(M, 12);
                    const auto C0 = o.beta == 0 ? std::vector<float>(M * N, std::nanf("")) : randomFloats(M * N, 11);
                    const auto want = fusedSums(o.ta, o.tb, M, N, K, o.alpha, A, lda, B, ldb, o.beta, C0, N, o.bias ? bias.data() : nullptr);
                    const auto shape = std::string(platform::accel::isaName(isa)) + " " + std::to_string(M) + "x" + std::to_string(N) + "x" +
                                       std::to_string(K) + (tA ? " A^T" : "") + (tB ? " B^T" : "");
                    auto C = C0;
                    platform::accel::packedSgemm(o.ta, o.tb, M, N, K, o.alpha, A.data(), lda, B.data(), ldb, o.beta, C.data(), N,
                                                 o.bias ? bias.data() : nullptr);
                    ASSERT_TRUE(sameBits(C, want)) << shape;
                    if (!tB || o.bias) continue;
                    std::vector<float> rows(platform::accel::packedRowsSize(M, K)), columns(platform::accel::packedColumnsSize(N, K));
                    platform::accel::packRows(o.ta, M, K, A.data(), lda, rows.data(), 0, platform::accel::packedRowsPanels(M, K));
                    platform::accel::packColumns(N, K, B.data(), ldb, 0, (N + 31) / 32, columns.data());
                    C = C0;
                    platform::accel::packedSgemmColumns(M, N, K, o.alpha, rows.data(), columns.data(), o.beta, C.data(), N);
                    ASSERT_TRUE(sameBits(C, want)) << shape << " from column panels";
                }
    }
    platform::accel::overrideIsa(std::nullopt);
}

// Products split over the pool on the packed kernels (bands of columns and
// of rows, weights kept as column panels) give the bits of the scalar fused
// sums at 1, 2, 3, 7 and 15 threads, on every packed kernel this CPU runs.
TEST(PackedGemm, SplitProductsGiveTheBitsOfTheScalarFusedSumsOnEveryThreadCount) {
    const auto isas = packedIsas();
    if (isas.empty()) GTEST_SKIP() << "no packed kernel runs on this machine";
    struct Case {
        Transpose ta, tb;
        std::size_t M, N, K;
    };
    const Case cases[] = {
        {Transpose::no, Transpose::yes, 60, 700, 257},   // bands of columns, a foot tile and a part panel
        {Transpose::yes, Transpose::no, 49, 1100, 255},  // past one 1024-wide block of columns
        {Transpose::no, Transpose::no, 700, 45, 300},    // bands of rows
        {Transpose::no, Transpose::yes, 97, 333, 513},
    };
    for (const Isa isa : isas) {
        platform::accel::overrideIsa(isa);
        for (const auto& c : cases) {
            const bool tA = c.ta == Transpose::yes, tB = c.tb == Transpose::yes;
            const std::size_t lda = tA ? c.M : c.K, ldb = tB ? c.K : c.N;
            const auto A = randomFloats(c.M * c.K, 13), B = randomFloats(c.N * c.K, 14), C0 = randomFloats(c.M * c.N, 15);
            const auto want = fusedSums(c.ta, c.tb, c.M, c.N, c.K, 1.0f, A, lda, B, ldb, 0.5f, C0, c.N, nullptr);
            std::vector<float> columns;
            if (tB) {
                columns.resize(platform::accel::packedColumnsSize(c.N, c.K));
                platform::accel::packColumns(c.N, c.K, B.data(), ldb, 0, (c.N + 31) / 32, columns.data());
            }
            const auto shape = std::string(platform::accel::isaName(isa)) + " " + std::to_string(c.M) + "x" + std::to_string(c.N) + "x" +
                               std::to_string(c.K);
            ASSERT_TRUE(platform::accel::packedGemmServes(c.M, c.N, c.K)) << shape;
            testsupport::forEachThreadCount([&](std::size_t threads) {
                auto C = C0;
                platform::accel::sgemm(c.ta, c.tb, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 0.5f, C.data(), c.N);
                ASSERT_TRUE(sameBits(C, want)) << shape << " on " << threads << " threads";
                if (columns.empty()) return;
                C = C0;
                platform::accel::sgemmColumns(c.ta, c.M, c.N, c.K, A.data(), lda, columns.data(), nullptr, 0.5f, C.data(), c.N);
                ASSERT_TRUE(sameBits(C, want)) << shape << " from column panels on " << threads << " threads";
            });
        }
    }
    platform::accel::overrideIsa(std::nullopt);
}
