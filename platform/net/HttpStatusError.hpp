#pragma once
// An unsuccessful HTTP status seen as an error: domain "HTTP", the status as
// its code. Callers wrap it (a download that failed with 404) and classifiers
// read the code (5xx is worth another attempt).
#include <string>

#include "platform/system/Error.hpp"

namespace platform::net {

class HttpStatusError : public zuruduve::Error {
public:
    explicit HttpStatusError(int statusCode);
    int code() const noexcept { return code_; }
    static const char* domain() noexcept { return "HTTP"; }

private:
    int code_;
};

}  // namespace platform::net
