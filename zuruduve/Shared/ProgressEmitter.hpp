#pragma once
// Publishes the progress of one long operation as a stream of fractions in
// [0, 1]: 0.0 when opened, clamped reports, then 1.0 and the end, or an error.
#include <exception>
#include <memory>
#include <mutex>

#include "platform/system/AsyncChannel.hpp"

namespace zuruduve {

class ProgressEmitter {
public:
    // Unbounded: every value is kept until read, however late the consumer.
    using Stream = platform::system::AsyncChannel<double>;

    ProgressEmitter() = default;

    // The open stream, opening one (and sending 0.0) when idle.
    std::shared_ptr<Stream> ensureSession();
    // Sends the value clamped to [0, 1] while a stream is open.
    void report(double progress);
    // Sends 1.0 and ends the open stream.
    void finishSession();
    // Ends the open stream with `error`, without a final 1.0.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    std::shared_ptr<Stream> startSession();  // with mutex_ held

    mutable std::mutex mutex_;
    // The producer and consumer ends are one channel: both present exactly
    // while a stream is open.
    std::shared_ptr<Stream> continuation_;
    std::shared_ptr<Stream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace zuruduve
