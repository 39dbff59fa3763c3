#pragma once
// Table rows for the recognisers' "a callback calls its own manager back"
// tests: the operation the callback makes on its first call, and what the
// stream reports afterwards.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

template <class Manager>
struct ReentryCase {
    const char* name;
    std::function<void(Manager&)> call;
    std::string transcript;
    int chunks;  // below 0: not checked
    std::vector<std::string> partials;
    bool loaded = true;
};

// A partial-transcript callback that records every text into `seen` and
// makes `row.call` on `manager` the first time only.
template <class Manager>
std::function<void(const std::string&)> reentrantRecorder(Manager& manager, const ReentryCase<Manager>& row,
                                                          std::vector<std::string>& seen) {
    // The flag is shared: managers copy their callback before calling it.
    auto called = std::make_shared<bool>(false);
    return [&manager, &row, &seen, called](const std::string& text) {
        seen.push_back(text);
        if (!std::exchange(*called, true)) row.call(manager);
    };
}

}  // namespace testsupport
