#pragma once
// For tests of calls that could deadlock: the call runs on a thread of its
// own and the test waits a generous while for it. A call that has not
// returned by then ends the test program with a message naming it, so that
// a regression fails instead of hanging (and never touches the test's
// objects after they are gone).
#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Runs `call`, rethrowing its exception here once it has returned.
void finishesWithin(const std::string& what, const std::function<void()>& call,
                    std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testsupport
