/*
 * Runs a call that might hang on its own thread, with a promise carrying its return or exception
 * back to the waiting caller.
 */
#include "tests/support/BoundedWait.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

void finishesWithin(const std::string& what, const std::function<void()>& call, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([&call, done] {
        try {
            call();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not return within %lld s\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // Ends the process without running destructors or exit handlers, which could themselves
        // wait on the stuck thread.
        std::_Exit(1);
    }
    // The promise is fulfilled before the thread ends, so join first; get then rethrows any
    // exception.
    runner.join();
    finished.get();
}

}  // namespace testsupport
