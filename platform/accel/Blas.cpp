#include "platform/accel/Blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/system/TaskPool.hpp"

namespace platform::accel {

namespace {
// Below these sizes waking pool threads costs more than the split gains
// (a wake-up is several microseconds; a product this size runs for ~100 us).
constexpr std::size_t kGemmSplitWork = std::size_t{1} << 23;
// A one-row product is bound by memory bandwidth, which grows with the cores
// reading: split once the matrix is a few hundred KB (~20 us on one core).
constexpr std::size_t kGemvSplitElements = std::size_t{1} << 16;

// Products with fewer rows run on the row kernels when B is [N, K] (a
// linear layer's weights): OpenBLAS is slow at these shapes and the packed
// kernel pays a pass over B before it starts. At 8 lanes the row kernels
// lead OpenBLAS's AVX2 kernel only to about a dozen rows (1024 x 1024
// weights, one core: level at 8 rows, OpenBLAS 1.5x ahead at 16,
// bench_ProductsBench BM_FewRows).
// Shallower products spend more on the kernels' final sums than they gain.
constexpr std::size_t kSmallRows = 48, kSmallRowsAvx2 = 12, kMinDepth = 128;
// The packed kernel's register tile of C.
constexpr std::size_t kTileRows = 12, kTileColumns = 32;

bool rowKernelServes(Transpose ta, Transpose tb, std::size_t M, std::size_t K, float alpha) noexcept {
    return ta == Transpose::no && tb == Transpose::yes && M < (activeIsa() == Isa::avx512 ? kSmallRows : kSmallRowsAvx2) &&
           K >= kMinDepth && alpha == 1.0f && smallProductsActive();
}

RowWeights denseRows(const float* B, std::size_t ldb) noexcept {
    RowWeights w;
    w.data = B;
    w.ld = ldb;
    return w;
}

// The packed rows of a split product: this thread's kept buffer, or a
// buffer of its own when a product waiting on its split (which runs other
// chunks meanwhile) still holds it, or when the rows are larger than is
// worth keeping for the thread's life (one long input must not leave
// hundreds of megabytes behind on every thread that multiplied it).
class SharedRows {
public:
    static constexpr std::size_t kKeptFloats = std::size_t{1} << 22;  // 16 MB
    // From the start of a cache line, so no row of a panel straddles two.
    explicit SharedRows(std::size_t n) : kept_(!held_ && n <= kKeptFloats) {
        if (!kept_) {
            own_ = std::make_unique_for_overwrite<float[]>(n + kLineFloats);  // packRows writes every float
            data_ = lineStart(own_.get());
            return;
        }
        if (buffer_.size() < n + kLineFloats) buffer_.resize(n + kLineFloats);
        held_ = true;  // only once nothing more can throw
        data_ = lineStart(buffer_.data());
    }
    ~SharedRows() {
        if (kept_) held_ = false;
    }
    SharedRows(const SharedRows&) = delete;
    SharedRows& operator=(const SharedRows&) = delete;
    float* data() const noexcept { return data_; }

private:
    static constexpr std::size_t kLineFloats = 64 / sizeof(float);
    static float* lineStart(float* p) noexcept {
        const auto misaligned = reinterpret_cast<std::uintptr_t>(p) % 64 / sizeof(float);
        return p + (misaligned ? kLineFloats - misaligned : 0);
    }
    static thread_local std::vector<float> buffer_;
    static thread_local bool held_;
    bool kept_;
    std::unique_ptr<float[]> own_;
    float* data_ = nullptr;
};
thread_local std::vector<float> SharedRows::buffer_;
thread_local bool SharedRows::held_ = false;

// Splits [0, count) over the pool in whole register tiles of the packed
// kernel (a band of 65 columns costs three 32-wide panels), as many bands as
// the work pays for, at least `minTiles` tiles each: band(begin, end). The
// bands depend on the shape alone, so a product whose bands run on OpenBLAS
// (its bits depend on a band's size) gives the same bits on any number of
// threads. The packed kernel takes bands of one tile (a 188 x 1024 product
// then has 32 bands, not 16: 15 threads finish in three rounds of even
// bands instead of two of which the second keeps one thread busy); OpenBLAS
// runs slower on bands that narrow, so its bands take two.
constexpr std::size_t kBandWork = std::size_t{1} << 21, kMaxBands = 60;

template <class Band>
void splitTiles(std::size_t count, std::size_t tile, std::size_t minTiles, std::size_t work, const Band& band) {
    const std::size_t tiles = (count + tile - 1) / tile;
    const std::size_t bands = std::clamp<std::size_t>(work / kBandWork, 1, std::max<std::size_t>(1, std::min(kMaxBands, tiles / minTiles)));
    parallelPieces(tiles, bands, [&](std::size_t b, std::size_t e) { band(b * tile, std::min(count, e * tile)); });
}

// op(A) packed by the bands of the product themselves, so the product
// needs no split of its own for it (a serial pass would leave the other
// threads idle for a tenth of the product). The bands that arrive first
// each start on their own run of panels (spread by arrival, so they do not
// all chase one frontier), claim the panels no one has started, then wait
// only for panels another running band is still packing.
class SharedPacking {
public:
    SharedPacking(Transpose ta, std::size_t M, std::size_t K, const float* A, std::size_t lda, float* dst, std::size_t threads)
        : ta_(ta), M_(M), K_(K), A_(A), lda_(lda), dst_(dst), panels_(packedRowsPanels(M, K)),
          threads_(std::max<std::size_t>(threads, 1)), state_(new Panel[panels_]) {}
    // Packs what is left and returns once every panel is packed.
    void ready() {
        const std::size_t start = arrivals_.fetch_add(1, std::memory_order_relaxed) % threads_ * panels_ / threads_;
        for (std::size_t i = 0; i < panels_; ++i) {
            auto& state = state_[(start + i) % panels_].state;
            unsigned char expected = kUnpacked;
            if (state.load(std::memory_order_relaxed) != kUnpacked ||
                !state.compare_exchange_strong(expected, kPacking, std::memory_order_acq_rel))
                continue;
            const std::size_t p = (start + i) % panels_;
            packRows(ta_, M_, K_, A_, lda_, dst_, p, p + 1);
            state.store(kPacked, std::memory_order_release);
        }
        for (std::size_t p = 0, spins = 0; p < panels_; ++p)
            while (state_[p].state.load(std::memory_order_acquire) != kPacked) {
                // The packer may have lost its core on a busy machine.
                if (++spins < 4096) platform::system::spinPause();
                else std::this_thread::yield();
            }
    }

private:
    static constexpr unsigned char kUnpacked = 0, kPacking = 1, kPacked = 2;
    // A line each: packers claiming neighbouring panels would otherwise
    // pass one line back and forth for every claim.
    struct alignas(64) Panel {
        std::atomic<unsigned char> state{kUnpacked};
    };
    Transpose ta_;
    std::size_t M_, K_;
    const float* A_;
    std::size_t lda_;
    float* dst_;
    std::size_t panels_, threads_;
    std::atomic<std::size_t> arrivals_{0};
    std::unique_ptr<Panel[]> state_;
};

CBLAS_TRANSPOSE cblasOf(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }
int asInt(std::size_t v) { return static_cast<int>(v); }
}  // namespace

void configureBlasThreads() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {
void blasSgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
               std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc) {
    configureBlasThreads();
    cblas_sgemm(CblasRowMajor, cblasOf(ta), cblasOf(tb), asInt(M), asInt(N), asInt(K), alpha, A, asInt(lda), B,
                asInt(ldb), beta, C, asInt(ldc));
}
}  // namespace

void sgemmSerial(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
                 std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc) {
    if (M == 0 || N == 0) return;
    // No row kernels here: callers pass bands of a larger product (panels,
    // splits), and every band must be summed as the whole would be. sgemm
    // picks them for a whole product.
    if (packedGemmServes(M, N, K))
        return packedSgemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    blasSgemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemvSerial(Transpose ta, std::size_t M, std::size_t N, float alpha, const float* A, std::size_t lda,
                 const float* x, float beta, float* y) {
    configureBlasThreads();
    if (M == 0 || N == 0) return;
    if (ta == Transpose::no && rowKernelServes(Transpose::no, Transpose::yes, 1, N, alpha)) return smallProducts(denseRows(A, lda), x, N, 1, M, N, beta, y, 1);
    cblas_sgemv(CblasRowMajor, cblasOf(ta), asInt(M), asInt(N), alpha, A, asInt(lda), x, 1, beta, y, 1);
}

void dgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, double alpha, const double* A,
           std::size_t lda, const double* B, std::size_t ldb, double beta, double* C, std::size_t ldc) {
    configureBlasThreads();
    if (M == 0 || N == 0) return;
    cblas_dgemm(CblasRowMajor, cblasOf(ta), cblasOf(tb), asInt(M), asInt(N), asInt(K), alpha, A, asInt(lda), B,
                asInt(ldb), beta, C, asInt(ldc));
}

void dgemv(Transpose ta, std::size_t M, std::size_t N, double alpha, const double* A, std::size_t lda,
           const double* x, double beta, double* y) {
    configureBlasThreads();
    if (M == 0 || N == 0) return;
    cblas_dgemv(CblasRowMajor, cblasOf(ta), asInt(M), asInt(N), alpha, A, asInt(lda), x, 1, beta, y, 1);
}

void sgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
           std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc) {
    if (M == 0 || N == 0) return;
    if (rowKernelServes(ta, tb, M, K, alpha)) return smallProductsParallel(denseRows(B, ldb), A, lda, M, N, K, beta, C, ldc);
    const std::size_t work = M * N * K, threads = poolThreads();
    // The packed kernel sums each entry alone, whatever the band: a band of
    // it gives the whole product's bits, so one thread runs it whole. Bands
    // handed to OpenBLAS are cut by the shape alone, on one thread too.
    const bool packed = packedGemmServes(M, N, K);
    if (work < kGemmSplitWork || (packed && threads <= 1)) return sgemmSerial(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    // Split the larger output dimension.
    if (N >= M && packed) {
        // op(A) packed once for all bands (each would pack all of it again).
        SharedRows shared(packedRowsSize(M, K));
        SharedPacking packing(ta, M, K, A, lda, shared.data(), threads);
        splitTiles(N, kTileColumns, 1, work, [&](std::size_t b, std::size_t e) {
            packing.ready();
            const float* Bc = tb == Transpose::no ? B + b : B + b * ldb;
            packedSgemmRows(M, e - b, K, alpha, shared.data(), tb, Bc, ldb, beta, C + b, ldc);
        });
    } else if (N >= M) {
        splitTiles(N, kTileColumns, 2, work, [&](std::size_t b, std::size_t e) {
            const float* Bc = tb == Transpose::no ? B + b : B + b * ldb;
            blasSgemm(ta, tb, M, e - b, K, alpha, A, lda, Bc, ldb, beta, C + b, ldc);
        });
    } else {
        // Every band on the kernel the whole product would use, whatever its height.
        splitTiles(M, kTileRows, packed ? 1 : 2, work, [&](std::size_t b, std::size_t e) {
            const float* Ac = ta == Transpose::no ? A + b * lda : A + b;
            if (packed) packedSgemm(ta, tb, e - b, N, K, alpha, Ac, lda, B, ldb, beta, C + b * ldc, ldc);
            else blasSgemm(ta, tb, e - b, N, K, alpha, Ac, lda, B, ldb, beta, C + b * ldc, ldc);
        });
    }
}

void sgemmColumns(Transpose ta, std::size_t M, std::size_t N, std::size_t K, const float* A, std::size_t lda,
                  const float* columns, const float* bias, float beta, float* C, std::size_t ldc, RowEpilogue epilogue) {
    if (M == 0 || N == 0) return;
    const std::size_t threads = poolThreads();
    SharedRows shared(packedRowsSize(M, K));
    SharedPacking packing(ta, M, K, A, lda, shared.data(), threads);
    // A band goes in blocks of columns whose part of C stays in cache from
    // the bias through the product to the epilogue (on one thread the band is
    // all of C, which does not). Each column's sum runs over the same depth
    // blocks whatever the blocks of columns: the same bits.
    constexpr std::size_t kColumnBlock = 512;
    const auto band = [&](std::size_t b, std::size_t e) {
        packing.ready();
        for (std::size_t n0 = b; n0 < e; n0 += kColumnBlock) {
            const std::size_t n1 = std::min(e, n0 + kColumnBlock);
            if (bias)
                for (std::size_t m = 0; m < M; ++m) std::memcpy(C + m * ldc + n0, bias + n0, (n1 - n0) * sizeof(float));
            packedSgemmColumns(M, n1 - n0, K, 1.0f, shared.data(), columns + n0 * K, bias ? 1.0f : beta, C + n0, ldc);
            if (epilogue.run)
                for (std::size_t m = 0; m < M; ++m) epilogue.run(epilogue.data, m, n0, C + m * ldc + n0, n1 - n0);
        }
    };
    if (threads <= 1 || M * N * K < kGemmSplitWork) return band(0, N);
    splitTiles(N, kTileColumns, 1, M * N * K, band);
}

void sgemv(Transpose ta, std::size_t M, std::size_t N, float alpha, const float* A, std::size_t lda, const float* x,
           float beta, float* y) {
    if (ta == Transpose::no && M > 0 && rowKernelServes(Transpose::no, Transpose::yes, 1, N, alpha))
        return smallProductsParallel(denseRows(A, lda), x, N, 1, M, N, beta, y, 1);
    // Pieces by the shape alone (OpenBLAS's bits depend on a piece's size),
    // the same on one thread.
    if (M * N < kGemvSplitElements) return sgemvSerial(ta, M, N, alpha, A, lda, x, beta, y);
    if (ta == Transpose::no) {
        // y[M] = A[M,N] x[N]: rows are independent.
        const std::size_t rows = std::max<std::size_t>(16, kGemvSplitElements / 4 / std::max<std::size_t>(N, 1));
        parallelPieces(M, std::min(kMaxBands, (M + rows - 1) / rows), [&](std::size_t b, std::size_t e) {
            sgemvSerial(Transpose::no, e - b, N, alpha, A + b * lda, lda, x, beta, y + b);
        });
    } else {
        // y[N] = A^T x: columns of A are independent.
        const std::size_t columns = std::max<std::size_t>(64, kGemvSplitElements / 4 / std::max<std::size_t>(M, 1));
        parallelPieces(N, std::min(kMaxBands, (N + columns - 1) / columns), [&](std::size_t b, std::size_t e) {
            sgemvSerial(Transpose::yes, M, e - b, alpha, A + b, lda, x, beta, y + b);
        });
    }
}

}  // namespace platform::accel
