/*
 * Builds the option classifier's errors, pairing a kind and a number or detail that code can test
 * with a finished message.
 */
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"

namespace zuruduve {

CuaS1FormsError CuaS1FormsError::invalidOptionCount(int count) {
    return {Kind::invalidOptionCount, count, "",
            "DIR-I1-ZIVUZ requires 2\u201332 options; received " + std::to_string(count) + "."};
}

CuaS1FormsError CuaS1FormsError::emptyOption(int index) {
    // The index is printed as given, without shifting it to count from one.
    return {Kind::emptyOption, index, "", "DIR-I1-ZIVUZ option " + std::to_string(index) + " is empty."};
}

CuaS1FormsError CuaS1FormsError::invalidModel(std::string detail) {
    // Composed before the return, which moves `detail` away.
    std::string message = "Invalid DIR-I1-ZIVUZ model: " + detail;
    return {Kind::invalidModel, 0, std::move(detail), std::move(message)};
}

CuaS1FormsError CuaS1FormsError::invalidOutput(std::string detail) {
    // Here too the message must come before the move.
    std::string message = "Invalid DIR-I1-ZIVUZ output: " + detail;
    return {Kind::invalidOutput, 0, std::move(detail), std::move(message)};
}

CuaS1FormsError CuaS1FormsError::emptyContext() {
    return {Kind::emptyContext, 0, "", "DIR-I1-ZIVUZ requires a nonempty context."};
}

}  // namespace zuruduve
