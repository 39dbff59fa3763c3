#pragma once
// The detail of the `processingFailed` ASRError a call is expected to throw.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace testsupport {

inline std::string processingFailure(const std::function<void()>& f) {
    const auto e = caught<zuruduve::ASRError>(f);
    EXPECT_EQ(e.kind(), zuruduve::ASRError::Kind::processingFailed);
    return e.detail();
}

}  // namespace testsupport
