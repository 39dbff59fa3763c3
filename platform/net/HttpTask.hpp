#pragma once
// One request in flight. run() performs it on the calling thread; cancel()
// may be called from any thread at any time and ends the transfer promptly.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/HttpStreamDelegate.hpp"
#include "platform/net/SessionConfiguration.hpp"
#include "platform/system/CancellationToken.hpp"

namespace platform::net {

// How a transfer ended: the final response when its head arrived, and the
// error (none when the body was received completely).
struct HttpCompletion {
    std::optional<HttpResponse> response;
    std::exception_ptr error;
};

class HttpTask {
public:
    struct SessionState;
    HttpTask(std::shared_ptr<SessionState> session, HttpRequest request, bool decodeContent);
    ~HttpTask();
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    const HttpRequest& originalRequest() const { return request_; }

    // Ends the transfer with UrlError::Code::cancelled; before run() it makes
    // run() end at once without a request.
    void cancel() noexcept;
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Performs the request, following redirects. When `token` is cancelled the
    // transfer stops and the error is zuruduve::CancellationError. Never
    // throws transport errors: they come back in the completion. A task runs once.
    HttpCompletion run(HttpStreamDelegate& delegate,
                       const platform::system::CancellationToken& token = platform::system::CancellationToken::current());

    // The session's shared part (configuration and idle connections).
    static std::shared_ptr<SessionState> makeSessionState(SessionConfiguration configuration);
    static const SessionConfiguration& configurationOf(const SessionState& state);

private:
    std::shared_ptr<SessionState> session_;
    HttpRequest request_;
    bool decodeContent_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    std::mutex wakeMutex_;
    void* multi_ = nullptr;  // the running multi handle, for wake-ups; guarded by wakeMutex_
};

}  // namespace platform::net
