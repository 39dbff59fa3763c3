#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"

using platform::accel::Isa;
using platform::accel::Transpose;

// Products worked by hand.
TEST(Blas, DgemmRowMajorTable) {
    const std::vector<double> A{1, 2, 3, 4, 5, 6};      // 2x3
    const std::vector<double> B{7, 8, 9, 10, 11, 12};   // 3x2
    struct Case {
        Transpose ta, tb;
        std::size_t M, N, K, lda, ldb;
        std::vector<double> b;
        double alpha, beta;
        std::vector<double> c0, want;
    };
    const Case cases[] = {
        // A * B
        {Transpose::no, Transpose::no, 2, 2, 3, 3, 2, B, 1, 0, {0, 0, 0, 0}, {58, 64, 139, 154}},
        // A^T (3x2) * A (2x3)
        {Transpose::yes, Transpose::no, 3, 3, 2, 3, 3, A, 1, 0, std::vector<double>(9, 0),
         {17, 22, 27, 22, 29, 36, 27, 36, 45}},
        // A * A^T, scaled, accumulated onto C
        {Transpose::no, Transpose::yes, 2, 2, 3, 3, 3, A, 2, 1, {1, 1, 1, 1}, {29, 65, 65, 155}},
    };
    for (const auto& c : cases) {
        auto C = c.c0;
        platform::accel::dgemm(c.ta, c.tb, c.M, c.N, c.K, c.alpha, A.data(), c.lda, c.b.data(), c.ldb, c.beta,
                               C.data(), c.N);
        EXPECT_EQ(C, c.want);
    }
}

TEST(Blas, DgemvRowMajorTable) {
    const std::vector<double> A{1, 2, 3, 4, 5, 6};  // 2x3
    std::vector<double> y{0, 0};
    platform::accel::dgemv(Transpose::no, 2, 3, 1.0, A.data(), 3, std::vector<double>{1, 0, -1}.data(), 0.0, y.data());
    EXPECT_EQ(y, (std::vector<double>{-2, -2}));
    std::vector<double> z{1, 1, 1};
    platform::accel::dgemv(Transpose::yes, 2, 3, 0.5, A.data(), 3, std::vector<double>{2, 4}.data(), 2.0, z.data());
    EXPECT_EQ(z, (std::vector<double>{11, 14, 17}));
    std::vector<double> untouched{3};
    platform::accel::dgemv(Transpose::no, 0, 3, 1.0, A.data(), 3, A.data(), 0.0, untouched.data());
    EXPECT_EQ(untouched, (std::vector<double>{3}));
}

namespace {

std::vector<float> wave(std::size_t n, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * step);
    return v;
}

}  // namespace

// Products split over the pool (columns in whole tiles with op(A) packed
// once, or rows) give the bits of the product on one thread, and near the
// double-precision one; so do weights packed once into column panels.
TEST(Blas, SplitProductsMatchOneThread) {
    struct Case {
        Transpose ta, tb;
        std::size_t M, N, K;
    };
    const Case cases[] = {
        {Transpose::no, Transpose::yes, 188, 1024, 256},  // a linear layer: bands of columns
        {Transpose::no, Transpose::yes, 61, 1030, 300},   // odd columns past the last whole tile
        {Transpose::yes, Transpose::no, 49, 2049, 100},
        {Transpose::no, Transpose::no, 700, 65, 300},     // more rows than columns: bands of rows
    };
    for (const auto& c : cases) {
        const bool tA = c.ta == Transpose::yes, tB = c.tb == Transpose::yes;
        const std::size_t lda = tA ? c.M : c.K, ldb = tB ? c.K : c.N;
        const auto A = wave(c.M * c.K, 0.37f), B = wave(c.N * c.K, 0.11f), bias = wave(c.M * c.N, 0.05f);
        std::vector<float> columns;
        if (tB && platform::accel::packedGemmServes(c.M, c.N, c.K)) {
            columns.resize(platform::accel::packedColumnsSize(c.N, c.K));
            platform::accel::packColumns(c.N, c.K, B.data(), ldb, 0, (c.N + 31) / 32, columns.data());
        }
        std::vector<float> results[2], fromColumns[2];
        for (int split = 0; split < 2; ++split) {
            platform::accel::setMaxParallelism(split ? 0 : 1);
            results[split] = bias;
            platform::accel::sgemm(c.ta, c.tb, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 1.0f, results[split].data(), c.N);
            if (!columns.empty()) {
                fromColumns[split] = bias;
                platform::accel::sgemmColumns(c.ta, c.M, c.N, c.K, A.data(), lda, columns.data(), nullptr, 1.0f, fromColumns[split].data(), c.N);
                // A bias per column instead of C: the product onto rows of the bias.
                std::vector<float> rowBias(c.N), onBias(c.M * c.N, std::nanf("")), want(c.M * c.N);
                for (std::size_t n = 0; n < c.N; ++n) rowBias[n] = std::cos(static_cast<float>(n));
                for (std::size_t m = 0; m < c.M; ++m) std::memcpy(want.data() + m * c.N, rowBias.data(), c.N * sizeof(float));
                platform::accel::sgemm(c.ta, c.tb, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 1.0f, want.data(), c.N);
                platform::accel::sgemmColumns(c.ta, c.M, c.N, c.K, A.data(), lda, columns.data(), rowBias.data(), 0.0f, onBias.data(), c.N);
                ASSERT_EQ(std::memcmp(onBias.data(), want.data(), want.size() * sizeof(float)), 0) << c.M << "x" << c.N;
                // An epilogue run by the bands, told where each row piece lies
                // (a silu, then the entry's own index added): the bits of running
                // it over the result afterwards.
                const platform::accel::RowEpilogue epilogue{
                    [](const void* data, std::size_t row, std::size_t column, float* out, std::size_t n) {
                        platform::accel::silu(out, out, n);
                        const std::size_t width = *static_cast<const std::size_t*>(data);
                        for (std::size_t i = 0; i < n; ++i) out[i] += static_cast<float>(row * width + column + i);
                    },
                    &c.N};
                platform::accel::sgemmColumns(c.ta, c.M, c.N, c.K, A.data(), lda, columns.data(), rowBias.data(), 0.0f, onBias.data(), c.N,
                                              epilogue);
                platform::accel::silu(want.data(), want.data(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) want[i] += static_cast<float>(i);
                ASSERT_EQ(std::memcmp(onBias.data(), want.data(), want.size() * sizeof(float)), 0) << c.M << "x" << c.N << " epilogue";
            }
        }
        platform::accel::setMaxParallelism(0);
        const auto shape = std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K);
        ASSERT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0) << shape;
        if (!columns.empty()) {
            ASSERT_EQ(std::memcmp(fromColumns[0].data(), results[0].data(), results[0].size() * sizeof(float)), 0) << shape;
            ASSERT_EQ(std::memcmp(fromColumns[1].data(), results[0].data(), results[0].size() * sizeof(float)), 0) << shape;
        }
        for (std::size_t m = 0; m < c.M; m += 7)
            for (std::size_t n = 0; n < c.N; n += 5) {
                double want = bias[m * c.N + n];
                for (std::size_t k = 0; k < c.K; ++k)
                    want += double(tA ? A[k * lda + m] : A[m * lda + k]) * (tB ? B[n * ldb + k] : B[k * ldb + n]);
                ASSERT_NEAR(results[1][m * c.N + n], want, 1e-4 * (std::fabs(want) + 1)) << shape << " at " << m << "," << n;
            }
    }
}

// On every instruction set the CPU has (the portable one included), products
// large enough to split give the same bits on 1, 2, 3, 7 and 15 threads over
// shapes at the edges of the tiles (fewer rows than a tile, depths past whole
// 256-deep blocks, columns past whole panels, on the packed kernel and on
// OpenBLAS), and each entry lies within 1e-5 of the sum of its products'
// magnitudes of the double-precision product.
TEST(Blas, ProductsGiveTheSameBitsOnEveryThreadCount) {
    struct Case {
        Transpose ta, tb;
        std::size_t M, N, K;
    };
    const Case cases[] = {
        {Transpose::no, Transpose::no, 11, 3000, 257},    // fewer rows than a tile
        {Transpose::no, Transpose::yes, 47, 1030, 300},   // just below the packed kernel's rows
        {Transpose::no, Transpose::yes, 188, 1030, 300},  // bands of columns, odd last panel
        {Transpose::yes, Transpose::no, 13, 2049, 513},
        {Transpose::no, Transpose::no, 700, 65, 300},     // bands of rows
        {Transpose::yes, Transpose::yes, 301, 45, 1000},
        {Transpose::no, Transpose::yes, 1, 8198, 640},    // one row: the row kernels or sgemv
    };
    const unsigned threadCounts[] = {1, 2, 3, 7, 15};
    for (const Isa isa : testsupport::everyIsa()) {
        platform::accel::overrideIsa(isa);
        for (const auto& c : cases) {
            const bool tA = c.ta == Transpose::yes, tB = c.tb == Transpose::yes;
            const std::size_t lda = tA ? c.M : c.K, ldb = tB ? c.K : c.N;
            const auto A = wave(c.M * c.K, 0.37f), B = wave(c.N * c.K, 0.11f), C0 = wave(c.M * c.N, 0.05f);
            const auto shape = std::string(platform::accel::isaName(isa)) + " " + std::to_string(c.M) + "x" + std::to_string(c.N) +
                               "x" + std::to_string(c.K);
            std::vector<float> first, gemvFirst;
            for (const unsigned threads : threadCounts) {
                platform::accel::setMaxParallelism(threads);
                auto C = C0;
                platform::accel::sgemm(c.ta, c.tb, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 0.5f, C.data(), c.N);
                if (first.empty()) first = C;
                ASSERT_EQ(std::memcmp(C.data(), first.data(), C.size() * sizeof(float)), 0) << shape << " on " << threads << " threads";
                if (c.M == 1 && !tA) {
                    // The same product as one row against the weight.
                    std::vector<float> y(C0.begin(), C0.begin() + static_cast<std::ptrdiff_t>(c.N));
                    platform::accel::sgemv(Transpose::no, c.N, c.K, 1.0f, B.data(), ldb, A.data(), 0.5f, y.data());
                    if (gemvFirst.empty()) gemvFirst = y;
                    ASSERT_EQ(std::memcmp(y.data(), gemvFirst.data(), y.size() * sizeof(float)), 0) << shape << " sgemv on " << threads;
                }
            }
            platform::accel::setMaxParallelism(0);
            for (std::size_t m = 0; m < c.M; m += 3)
                for (std::size_t n = 0; n < c.N; n += 7) {
                    double want = 0.5 * C0[m * c.N + n], mag = 0;
                    for (std::size_t k = 0; k < c.K; ++k) {
                        const double p = double(tA ? A[k * lda + m] : A[m * lda + k]) * (tB ? B[n * ldb + k] : B[k * ldb + n]);
                        want += p;
                        mag += std::fabs(p);
                    }
                    ASSERT_NEAR(first[m * c.N + n], want, 1e-5 * (mag + 1)) << shape << " at " << m << "," << n;
                }
        }
    }
    platform::accel::overrideIsa(std::nullopt);
}

// The left operand packed for a product's bands stays with the calling
// thread for its next product, but not when it is large: one long input
// must not leave its packed copy behind on every thread that multiplied it.
TEST(Blas, LargePackedRowsAreNotKeptByTheThread) {
    constexpr std::size_t M = 1200, N = 40, K = 4096;  // op(A) packed: 19.7 MB
    const auto A = wave(M * K, 0.37f), B = wave(N * K, 0.11f);
    std::vector<float> columns(platform::accel::packedColumnsSize(N, K));
    platform::accel::packColumns(N, K, B.data(), K, 0, (N + 31) / 32, columns.data());
    std::vector<float> C(M * N);
    std::size_t grown = 0;
    // On a fresh thread, which keeps nothing yet.
    std::thread([&] {
        const auto inUse = [] {
            const struct mallinfo2 m = mallinfo2();
            return m.uordblks + m.hblkhd;
        };
        const std::size_t before = inUse();
        platform::accel::sgemmColumns(Transpose::no, M, N, K, A.data(), K, columns.data(), nullptr, 0.0f, C.data(), N);
        const std::size_t after = inUse();
        grown = after > before ? after - before : 0;
    }).join();
    EXPECT_LT(grown, std::size_t{4} << 20);
    for (std::size_t m = 0; m < M; m += 97)
        for (std::size_t n = 0; n < N; n += 7) {
            double want = 0;
            for (std::size_t k = 0; k < K; ++k) want += double(A[m * K + k]) * B[n * K + k];
            ASSERT_NEAR(C[m * N + n], want, 1e-4 * (std::fabs(want) + 1)) << m << "," << n;
        }
}
