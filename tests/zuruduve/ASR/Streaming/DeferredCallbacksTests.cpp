// The recognisers' deferred callbacks: order across nested calls, delivery
// with the operation lock released, and callbacks that throw.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"

using zuruduve::DeferredCallbacks;
using Hold = platform::system::OperationLock::Hold;

TEST(DeferredCallbacks, ACallSentFromACallbackIsDeliveredAfterThoseQueuedBeforeIt) {
    DeferredCallbacks callbacks;
    std::vector<std::string> seen;
    {
        const auto delivery = callbacks.delivery();
        callbacks.post([&] {
            seen.push_back("a");
            // A nested operation: its own delivery returns at once, the outer one runs "c" after "b".
            const auto nested = callbacks.delivery();
            callbacks.post([&] { seen.push_back("c"); });
        });
        callbacks.post([&] { seen.push_back("b"); });
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DeferredCallbacks, DeliveryReleasesTheOperationLockAndTakesItBack) {
    DeferredCallbacks callbacks;
    platform::system::OperationLock lock;
    bool tookIt = false;
    {
        Hold hold(lock);
        callbacks.post([&] {
            // Another thread gets the lock while the callback runs.
            std::thread other([&] {
                Hold inner(lock);
                tookIt = true;
            });
            other.join();
        });
        callbacks.deliverReleasing(lock);
        EXPECT_TRUE(tookIt);
        EXPECT_EQ(lock.waitingCount(), 0u);
    }
    // Nothing queued: the lock is not let go.
    Hold hold(lock);
    callbacks.deliverReleasing(lock);
}

TEST(DeferredCallbacks, AThrowingCallbackStopsNoOtherAndItsErrorComesLast) {
    DeferredCallbacks callbacks;
    int ran = 0;
    callbacks.post([&] {
        ++ran;
        throw std::runtime_error("first");
    });
    callbacks.post([&] {
        ++ran;
        throw std::logic_error("second");
    });
    callbacks.post([&] { ++ran; });
    EXPECT_THROW(callbacks.deliver(), std::runtime_error);
    EXPECT_EQ(ran, 3);
    // An operation that is already failing keeps its own error.
    callbacks.post([&] {
        ++ran;
        throw std::logic_error("callback");
    });
    EXPECT_THROW(
        {
            const auto delivery = callbacks.delivery();
            throw std::out_of_range("operation");
        },
        std::out_of_range);
    EXPECT_EQ(ran, 4);
}
