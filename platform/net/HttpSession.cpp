/*
 * Runs requests through HttpTask and turns the outcome into a return value or an exception. data()
 * gathers the body in a Collector, which ends the transfer itself once the cap is passed, while
 * makeTask() leaves running the task and receiving its body to the caller. Both kinds of task
 * share ownership of the session's state.
 */
#include "platform/net/HttpSession.hpp"

#include <cstdint>
#include <string>

#include "platform/net/UrlError.hpp"

namespace platform::net {

namespace {

// Keeps the body up to a cap; past it the transfer ends and the body is dropped.
class Collector final : public HttpStreamDelegate {
public:
    Collector(HttpTask& task, std::size_t cap) : task_(task), cap_(cap) {}

    Disposition didReceiveResponse(const HttpResponse& response) override {
        // An unknown length is -1; testing for a positive value first keeps the cast from making
        // it a huge number.
        if (response.expectedContentLength > 0 && static_cast<std::uint64_t>(response.expectedContentLength) > cap_) {
            tooLarge = true;
            return Disposition::cancel;
        }
        return Disposition::allow;
    }
    void didReceiveData(const char* data, std::size_t size) override {
        if (tooLarge) return;
        // The body never grows past cap_, so the subtraction can't wrap: with a cap of 10 and 8
        // bytes held, a chunk of 3 fails.
        if (size > cap_ - body.size()) {
            tooLarge = true;
            // The swap frees the memory at once, where clear() could keep the capacity.
            std::string().swap(body);
            task_.cancel();
            return;
        }
        body.append(data, size);
    }

    std::string body;
    bool tooLarge = false;

private:
    HttpTask& task_;
    std::size_t cap_;
};

}  // namespace

HttpSession::HttpSession(SessionConfiguration configuration)
    : state_(HttpTask::makeSessionState(std::move(configuration))) {}

HttpSession::~HttpSession() = default;

const SessionConfiguration& HttpSession::configuration() const { return HttpTask::configurationOf(*state_); }

std::shared_ptr<HttpTask> HttpSession::makeTask(HttpRequest request) {
    return std::make_shared<HttpTask>(state_, std::move(request), false);
}

DataResponse HttpSession::data(const HttpRequest& request, std::size_t maximumBodyBytes) {
    HttpTask task(state_, request, true);
    Collector collector(task, maximumBodyBytes);
    HttpCompletion c = task.run(collector);
    // Tested before c.error, because going over the cap also leaves a cancelled error there.
    if (collector.tooLarge)
        throw UrlError(UrlError::Code::dataLengthExceedsMaximum,
                       request.url + " sent more than " + std::to_string(maximumBodyBytes) + " bytes");
    if (c.error) std::rethrow_exception(c.error);
    if (!c.response) throw UrlError(UrlError::Code::badServerResponse);
    return DataResponse{std::move(*c.response), std::move(collector.body)};
}

}  // namespace platform::net
