#pragma once
// Receives one transfer's final response head and its body as it arrives.
// Both calls run on the thread that runs the task, one at a time and in order;
// redirect responses are followed by the session and never shown here.
#include <cstddef>

#include "platform/net/HttpResponse.hpp"

namespace platform::net {

class HttpStreamDelegate {
public:
    enum class Disposition { allow, cancel };
    virtual ~HttpStreamDelegate() = default;
    // Called once, before any body byte. `cancel` ends the transfer with
    // UrlError::Code::cancelled.
    virtual Disposition didReceiveResponse(const HttpResponse& response) = 0;
    // One chunk of the body (as sent; decoded only for HttpSession::data).
    virtual void didReceiveData(const char* data, std::size_t size) = 0;
};

}  // namespace platform::net
