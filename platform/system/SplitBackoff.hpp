#pragma once
// When a pool's splits should stay on their callers. Each judged split says
// whether it lost to running on its caller alone. A lone loss (a kernel
// thread taking a helper's core for a moment) is no reason to give up the
// helpers; half the recent splits losing is: helpers are being taken off
// their CPUs, or the process's share of the machine is smaller than the
// pool. Splits then stay on their callers for a while, longer each time
// they keep losing and shorter again while they win. Lock-free; racing
// records may drop one another's outcome, which only blurs the history.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform::system {

class SplitBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // The splits remembered, and how many of them must have lost.
    static constexpr int kHistory = 16;
    static constexpr int kLossesToSolo = 8;
    // The first stay on the callers, doubling while splits keep losing.
    static constexpr auto kMinSolo = std::chrono::milliseconds(5);
    static constexpr auto kMaxSolo = std::chrono::milliseconds(500);

    // A split that took `took` against its caller alone (`alone`): lost,
    // won, or no verdict (nullopt). One that had to wake sleeping workers is
    // forgiven their wake-up, kWakeUp at most: losing by more, it waited on
    // helpers that had no CPU (on a busy machine some worker of a wide pool
    // is nearly always asleep, so forgiving every such split would never
    // let the pool back off).
    static constexpr auto kWakeUp = std::chrono::microseconds(100);
    static std::optional<bool> verdict(Clock::duration took, Clock::duration alone, bool woke) noexcept;
    // One split, judged when it ended at `now`.
    void record(bool lost, Clock::time_point now) noexcept;
    // True while splits should run on their callers.
    bool solo(Clock::time_point now) const noexcept;
    // True while a split judged lately lost: then every split should be
    // judged, so that a run of losses sends the pool solo as soon as it
    // would with every split judged. While none lost, judging a sample
    // of the splits is enough.
    bool wary() const noexcept { return recent_.load(std::memory_order_relaxed) != 0; }

private:
    static std::int64_t ticks(Clock::time_point t) noexcept { return t.time_since_epoch().count(); }
    // One bit per recent split, newest lowest: 1 = it lost.
    std::atomic<std::uint32_t> recent_{0};
    std::atomic<std::int64_t> soloUntil_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::int64_t> lastLoss_{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<std::int64_t> backoff_{std::chrono::duration_cast<Clock::duration>(kMinSolo).count()};
};

}  // namespace platform::system
