#pragma once
// Table rows for the recognisers' "a callback calls its own manager back"
// tests: the operation the callback makes on its first call, and what the
// stream reports afterwards; and a download progress handler that calls back.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BoundedWait.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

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

// A progress handler that makes `call` at its first report, on the
// handler's own thread or, with `otherThread`, on a thread it waits for;
// `called` turns true then.
inline zuruduve::DownloadProgressHandler reentrantProgress(std::function<void()> call, bool otherThread,
                                                           bool& called) {
    return [call = std::move(call), otherThread, &called](const zuruduve::DownloadProgress&) {
        if (std::exchange(called, true)) return;
        if (otherThread)
            std::thread(call).join();
        else
            call();
    };
}

// A download progress handler may call the manager it loads: a fresh
// manager from `make` (which also clears its folder) is loaded twice with a
// handler that calls `reenter` on it at its first report, once on the
// handler's own thread and once on a thread the handler waits for. Each load
// must return within the bounded wait, having re-entered, with `loaded` true.
template <class Manager>
void expectLoadsWithReentrantProgress(const std::string& what, const std::function<std::unique_ptr<Manager>()>& make,
                                      const std::function<void(Manager&, const zuruduve::DownloadProgressHandler&)>& load,
                                      const std::function<void(Manager&)>& reenter,
                                      const std::function<bool(Manager&)>& loaded) {
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "another thread" : "the handler's thread");
        const std::unique_ptr<Manager> manager = make();
        bool reentered = false;
        const auto handler = reentrantProgress([&] { reenter(*manager); }, otherThread, reentered);
        finishesWithin(what, [&] { load(*manager, handler); });
        EXPECT_TRUE(reentered);
        EXPECT_TRUE(loaded(*manager));
    }
}

}  // namespace testsupport
