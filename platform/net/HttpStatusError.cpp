#include "platform/net/HttpStatusError.hpp"

namespace platform::net {

// The generic text an error without a description of its own carries.
HttpStatusError::HttpStatusError(int statusCode)
    : zuruduve::Error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)"),
      code_(statusCode) {}

}  // namespace platform::net
