#pragma once
// Base of every typed error the library throws, and the cooperative
// cancellation error. Nothing catches CancellationError except to rethrow it.
#include <exception>
#include <string>

namespace zuruduve {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

protected:
    void setMessage(std::string message) { message_ = std::move(message); }

private:
    std::string message_;
};

class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

}  // namespace zuruduve
