#pragma once
// Transport failures of the HTTP layer. The codes are those of the URL-loading
// system the library was first written against, so that callers can sort
// failures (transient or not, cancelled or not) by code.
#include <string>

#include "platform/system/Error.hpp"

namespace platform::net {

class UrlError : public zuruduve::Error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        cannotDecodeContentData = -1016,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };

    // `detail` is the transport's own explanation, appended in parentheses.
    explicit UrlError(Code code, std::string detail = {});

    Code code() const noexcept { return code_; }
    int rawCode() const noexcept { return static_cast<int>(code_); }
    const std::string& detail() const noexcept { return detail_; }
    static const char* describe(Code code);

private:
    Code code_;
    std::string detail_;
};

}  // namespace platform::net
