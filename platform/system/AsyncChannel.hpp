#pragma once
// A blocking stand-in for an asynchronous stream: producers yield, a consumer
// iterates until the channel is finished (rethrowing a finishing error after
// the buffered values). An optional limit keeps only the newest values.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/system/CancellationToken.hpp"

namespace platform::system {

template <class T>
class AsyncChannel {
public:
    // limit 0 keeps everything; otherwise the oldest value is dropped when full.
    explicit AsyncChannel(std::size_t limit = 0) : limit_(limit) {}

    // False when the channel is already finished (the value is dropped).
    bool yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (limit_ != 0 && buffer_.size() >= limit_) {
                buffer_.pop_front();
                ++dropped_;
            }
            buffer_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    void finish() { finish(nullptr); }
    void finish(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
        }
        cv_.notify_all();
    }

    // The next value; nullopt once finished and drained, or when the calling
    // task is cancelled. A finishing error is thrown once, after the values.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!buffer_.empty()) {
                T v = std::move(buffer_.front());
                buffer_.pop_front();
                return v;
            }
            if (finished_) {
                if (error_) {
                    auto e = std::exchange(error_, nullptr);
                    std::rethrow_exception(e);
                }
                return std::nullopt;
            }
            if (isCurrentTaskCancelled()) return std::nullopt;
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::size_t droppedCount() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    class Iterator {
    public:
        Iterator() = default;
        explicit Iterator(AsyncChannel* c) : channel_(c) { advance(); }
        const T& operator*() const { return *value_; }
        T& operator*() { return *value_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const Iterator& o) const { return !value_ && !o.value_; }

    private:
        void advance() { value_ = channel_ ? channel_->next() : std::nullopt; }
        AsyncChannel* channel_ = nullptr;
        std::optional<T> value_;
    };
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> buffer_;
    std::size_t limit_;
    std::size_t dropped_ = 0;
    bool finished_ = false;
    std::exception_ptr error_;
};

}  // namespace platform::system
