/*
 * Turns repeated losses of splits into a period without helpers. record() shifts each outcome into
 * a bit history and sets the deadline that solo() compares with the time it is given.
 */
#include "platform/system/SplitBackoff.hpp"

#include <algorithm>
#include <bit>

namespace platform::system {

std::optional<bool> SplitBackoff::verdict(Clock::duration took, Clock::duration alone, bool woke) noexcept {
    if (took <= alone) return false;
    // With `alone` at 300 us, a split that woke workers gets no verdict at 380 us but has lost at
    // 450 us.
    if (woke && took <= alone + kWakeUp) return std::nullopt;
    return true;
}

void SplitBackoff::record(bool lost, Clock::time_point now) noexcept {
    using std::chrono::duration_cast;
    constexpr std::uint32_t mask = (std::uint32_t{1} << kHistory) - 1;
    const std::uint32_t history = ((recent_.load(std::memory_order_relaxed) << 1) | (lost ? 1u : 0u)) & mask;
    recent_.store(history, std::memory_order_relaxed);
    const std::int64_t t = ticks(now);
    const std::int64_t backoff = backoff_.load(std::memory_order_relaxed);
    if (lost && std::popcount(history) >= kLossesToSolo) {
        // Uses the backoff before it doubles: 5 ms, then 10, 20 and so on up to 500.
        soloUntil_.store(t + backoff, std::memory_order_relaxed);
        lastLoss_.store(t, std::memory_order_relaxed);
        backoff_.store(std::min<std::int64_t>(2 * backoff, duration_cast<Clock::duration>(kMaxSolo).count()), std::memory_order_relaxed);
    } else if (!lost && t - lastLoss_.load(std::memory_order_relaxed) > 4 * backoff) {
        // At a backoff of 40 ms, a win more than 160 ms after lastLoss_ halves it to 20.
        backoff_.store(std::max<std::int64_t>(backoff / 2, duration_cast<Clock::duration>(kMinSolo).count()), std::memory_order_relaxed);
    }
}

bool SplitBackoff::solo(Clock::time_point now) const noexcept {
    return ticks(now) < soloUntil_.load(std::memory_order_relaxed);
}

}  // namespace platform::system
