#include "programs/lumenhall-voice/EventWriter.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/system/JsonString.hpp"
#include "platform/system/NumberFormat.hpp"

namespace lumenhall {

namespace {

enum class WriteResult { written, closed, failed };

// Writes all bytes, going on after short writes and waiting out a
// non-blocking descriptor that is full; a pipe without reader ends it.
WriteResult writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return WriteResult::failed;
            if ((p.revents & POLLNVAL) != 0) return WriteResult::closed;
            continue;  // POLLERR/POLLHUP: the next write reports why
        }
        if (n < 0 && (errno == EPIPE || errno == EBADF)) return WriteResult::closed;
        return WriteResult::failed;
    }
    return WriteResult::written;
}

void appendString(std::string& out, std::string_view s) {
    // Bytes that are not UTF-8 (a file name, say) must not make the line
    // unreadable: each ill-formed part becomes U+FFFD.
    platform::system::appendJsonString(out, s);
}

bool appendValue(std::string& out, const EventValue& value) {
    const auto& v = value.storage();
    if (const auto* s = std::get_if<std::string>(&v)) {
        appendString(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) return false;
        out += platform::system::formatDouble(*d);
    } else {
        out += std::get<bool>(v) ? "true" : "false";
    }
    return true;
}

}  // namespace

EventWriter::EventWriter(int eventDescriptor, int diagnosticDescriptor, Clock clock)
    : eventDescriptor_(eventDescriptor), diagnosticDescriptor_(diagnosticDescriptor), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point EventWriter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::int64_t EventWriter::elapsedMilliseconds() {
    std::call_once(startedOnce_, [this] { started_ = now(); });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_).count();
    return static_cast<std::int64_t>(elapsed);
}

std::optional<std::string> EventWriter::serialize(const Event& event, std::int64_t t) {
    std::string out = "{\"type\":";
    appendString(out, event.type);
    out += ",\"t\":" + std::to_string(t);
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        const auto& f = event.fields[i];
        if (f.key == "type" || f.key == "t") continue;
        // A later field of the same name wins, in the place of the first.
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = event.fields[j].key == f.key;
        if (seen) continue;
        const EventValue* value = &f.value;
        for (std::size_t j = i + 1; j < event.fields.size(); ++j)
            if (event.fields[j].key == f.key) value = &event.fields[j].value;
        out += ',';
        appendString(out, f.key);
        out += ':';
        if (!appendValue(out, *value)) return std::nullopt;
    }
    out += '}';
    return out;
}

void EventWriter::emit(const Event& event) {
    auto line = serialize(event, elapsedMilliseconds());
    if (!line || eventsClosed_.load(std::memory_order_relaxed)) return;
    *line += '\n';
    std::lock_guard<std::timed_mutex> guard(lock_);
    if (writeAll(eventDescriptor_, line->data(), line->size()) == WriteResult::closed)
        eventsClosed_.store(true, std::memory_order_relaxed);
}

void EventWriter::log(std::string_view message) {
    std::string line = "[" + std::to_string(elapsedMilliseconds()) + "] ";
    line += message;
    line += '\n';
    writeAll(diagnosticDescriptor_, line.data(), line.size());
}

void EventWriter::exitProcess(int status) {
    // Never unlocked: any later emit waits here until the process is gone.
    (void)lock_.try_lock_for(std::chrono::seconds(2));
    // _exit, not exit: other threads may still be running, and static
    // destructors must not pull their objects away. Nothing is buffered.
    ::_exit(status);
}

}  // namespace lumenhall
