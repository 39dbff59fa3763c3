#include <gtest/gtest.h>

#include <vector>

#include "platform/accel/Blas.hpp"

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
