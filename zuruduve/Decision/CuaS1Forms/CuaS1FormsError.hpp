#pragma once
// Failures of the option classifier, with the texts callers show.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class CuaS1FormsError : public Error {
public:
    enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    static CuaS1FormsError invalidOptionCount(int count);
    static CuaS1FormsError emptyOption(int index);
    static CuaS1FormsError invalidModel(std::string detail);
    static CuaS1FormsError invalidOutput(std::string detail);
    static CuaS1FormsError emptyContext();

    Kind kind() const noexcept { return kind_; }
    // The count of invalidOptionCount, the index of emptyOption, else 0.
    int value() const noexcept { return value_; }
    // The text of invalidModel and invalidOutput, else empty.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const CuaS1FormsError& a, const CuaS1FormsError& b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_ && a.detail_ == b.detail_;
    }

private:
    CuaS1FormsError(Kind kind, int value, std::string detail, std::string message)
        : Error(std::move(message)), kind_(kind), value_(value), detail_(std::move(detail)) {}
    Kind kind_;
    int value_;
    std::string detail_;
};

}  // namespace zuruduve
