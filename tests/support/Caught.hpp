#pragma once
// The error a call is expected to throw, caught as its own type so that a
// test can look at its kind, fields and text.
#include <exception>
#include <typeinfo>
#include <utility>

namespace testsupport {

// Test failures for `caught`: a call that threw nothing (this one then
// throws, so the test stops where the error was missing), and a call that
// threw an error of another type.
[[noreturn]] void nothingThrown(const std::type_info& expected);
void otherErrorThrown(const std::type_info& expected, const std::exception& thrown);

// What `f` throws as an E. An error of another type fails the test and
// goes on up; no error at all fails the test and ends it.
template <class E, class F>
E caught(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        otherErrorThrown(typeid(E), e);
        throw;
    }
    nothingThrown(typeid(E));
}

}  // namespace testsupport
