#include "zuruduve/Shared/AppLogger.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zuruduve {

std::string AppLogger::defaultSubsystem = "com.vuzudarad";

namespace {

struct Settings {
    std::mutex mutex;
    AppLogger::Configuration config;
    AppLogger::SystemSink sink;
};

Settings& settings() {
    static Settings* s = new Settings();  // outlives static destructors that still log
    return *s;
}

int syslogPriority(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return LOG_DEBUG;
        case AppLogger::Level::info: return LOG_INFO;
        case AppLogger::Level::notice: return LOG_NOTICE;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return LOG_ERR;
        case AppLogger::Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

std::string wallClock() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// One write call for the whole line; false (with errno) when it fails or is short.
bool writeStderr(const std::string& line) {
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::consoleName(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

void AppLogger::setSystemSink(SystemSink sink) {
    std::lock_guard lock(settings().mutex);
    settings().sink = std::move(sink);
}

void AppLogger::enableSyslog() {
    setSystemSink([](Level level, const std::string& subsystem, const std::string& category, const std::string& message) {
        syslog(syslogPriority(level), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
    });
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem), category_(std::move(category)) {}
AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

AppLogger::Configuration AppLogger::configuration() {
    std::lock_guard lock(settings().mutex);
    return settings().config;
}
AppLogger::Level AppLogger::minimumLevel() { return configuration().minimumLevel; }
bool AppLogger::mirrorsToConsole() { return configuration().mirrorsToConsole; }
void AppLogger::setMinimumLevel(Level level) {
    std::lock_guard lock(settings().mutex);
    settings().config.minimumLevel = level;
}
void AppLogger::setMirrorsToConsole(bool on) {
    std::lock_guard lock(settings().mutex);
    settings().config.mirrorsToConsole = on;
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
    return "[" + wallClock() + "] [" + consoleName(level) + "] [Zuruduve." + category + "] " + message + "\n";
}

void AppLogger::log(Level level, const std::string& message) const {
    Configuration config;
    SystemSink sink;
    {
        std::lock_guard lock(settings().mutex);
        config = settings().config;
        if (level >= config.minimumLevel) sink = settings().sink;
    }
    if (level < config.minimumLevel) return;
    if (sink) sink(level, subsystem_, category_, message);
    if (config.mirrorsToConsole && level >= Level::warning) {
        if (!writeStderr(consoleLine(level, category_, message))) {
            std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
            std::fflush(stdout);
        }
    }
}

void LogConsole::write(AppLogger::Level level, const std::string& category, const std::string& message) {
    std::lock_guard lock(mutex_);
    if (!writeStderr(AppLogger::consoleLine(level, category, message))) {
        std::printf("Fatal: Failed to write to standard error. Underlying error: %s\n", std::strerror(errno));
        std::fflush(stdout);
    }
}

}  // namespace zuruduve
