#include "platform/net/HttpSession.hpp"

#include "platform/net/UrlError.hpp"

namespace platform::net {

namespace {

class Collector final : public HttpStreamDelegate {
public:
    Disposition didReceiveResponse(const HttpResponse&) override { return Disposition::allow; }
    void didReceiveData(const char* data, std::size_t size) override { body.append(data, size); }
    std::string body;
};

}  // namespace

HttpSession::HttpSession(SessionConfiguration configuration)
    : state_(HttpTask::makeSessionState(std::move(configuration))) {}

HttpSession::~HttpSession() = default;

const SessionConfiguration& HttpSession::configuration() const { return HttpTask::configurationOf(*state_); }

std::shared_ptr<HttpTask> HttpSession::makeTask(HttpRequest request) {
    return std::make_shared<HttpTask>(state_, std::move(request), false);
}

DataResponse HttpSession::data(const HttpRequest& request) {
    HttpTask task(state_, request, true);
    Collector collector;
    HttpCompletion c = task.run(collector);
    if (c.error) std::rethrow_exception(c.error);
    if (!c.response) throw UrlError(UrlError::Code::badServerResponse);
    return DataResponse{std::move(*c.response), std::move(collector.body)};
}

}  // namespace platform::net
