/*
 * Reports a missing or wrongly typed exception as a test failure with readable type names;
 * `caught` calls in here when the expected type did not arrive.
 */
#include "tests/support/Caught.hpp"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

std::string readableName(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, so it is released with free.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void nothingThrown(const std::type_info& expected) {
    const std::string message = "no " + readableName(expected) + " thrown";
    ADD_FAILURE() << message;
    // Throwing leaves `caught` without a value to return.
    throw std::logic_error(message);
}

void otherErrorThrown(const std::type_info& expected, const std::exception& thrown) {
    // typeid of the reference gives the thrown object's real type, not std::exception.
    ADD_FAILURE() << "expected " << readableName(expected) << ", caught " << readableName(typeid(thrown)) << ": "
                  << thrown.what();
}

}  // namespace testsupport
