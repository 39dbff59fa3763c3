/*
 * Filters messages by level, passes them to one optional process-wide sink and can mirror warnings
 * and worse to standard error. All loggers share the level, the mirror switch and the sink in one
 * Settings object behind one mutex. log copies what it needs under that lock and does its output
 * after releasing it, so a sink may itself log or change the settings. LogConsole writes the same
 * line format directly, consulting neither the settings nor the sink.
 */
#include "zuruduve/Shared/AppLogger.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zuruduve {

// Constant-initialised, so loggers made during static initialisation elsewhere
// already see it.
constinit std::string AppLogger::defaultSubsystem = "com.vuzudarad";

namespace {

struct Settings {
    std::mutex mutex;
    AppLogger::Configuration config;
    // Shared so that a message copies a pointer, not the function, under the lock.
    std::shared_ptr<const AppLogger::SystemSink> sink;
};

Settings& settings() {
    static Settings* s = new Settings();  // outlives static destructors that still log
    return *s;
}

// Goes through systemLogType, so warning and error both arrive as LOG_ERR. The return after the
// switch covers a value outside the enumeration.
int syslogPriority(AppLogger::Level level) {
    switch (AppLogger::systemLogType(level)) {
        case AppLogger::SystemLogType::debug: return LOG_DEBUG;
        case AppLogger::SystemLogType::info: return LOG_INFO;
        case AppLogger::SystemLogType::standard: return LOG_NOTICE;
        case AppLogger::SystemLogType::error: return LOG_ERR;
        case AppLogger::SystemLogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// The whole line goes in one write call; should the kernel take only part of
// it, the rest follows rather than being lost. False (with errno) on failure.
bool writeStderr(const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // A return of 0 sets no errno. EIO gives the caller something to report, and leaving here
        // avoids looping without progress.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // If 20 of 50 bytes were taken, the next call starts at byte 20 with 30 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // These bounds have to follow the Level enumeration: a level numbered above 5 would be refused
    // here.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

AppLogger::SystemLogType AppLogger::systemLogType(Level level) {
    switch (level) {
        case Level::debug: return SystemLogType::debug;
        case Level::info: return SystemLogType::info;
        case Level::notice: return SystemLogType::standard;
        case Level::warning:
        case Level::error: return SystemLogType::error;
        case Level::fault: return SystemLogType::fault;
    }
    return SystemLogType::standard;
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
    // An empty function becomes a null pointer, which log treats as having no sink, so passing one
    // switches the sink off.
    auto shared = sink ? std::make_shared<const SystemSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(settings().mutex);
    // A log call that has already copied the old pointer may still run the old sink after this
    // returns; its copy keeps that function alive.
    settings().sink = std::move(shared);
}

void AppLogger::enableSyslog() {
    // Takes the place of any sink set before, as there is only one.
    setSystemSink([](Level level, const std::string& subsystem, const std::string& category, const std::string& message) {
        // The message goes in as an argument, so a percent sign in it is not read as a format
        // directive.
        syslog(syslogPriority(level), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
    });
}

// The default is copied at construction; changing defaultSubsystem later does not affect loggers
// that already exist.
AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem), category_(std::move(category)) {}
AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// Returns both settings from one moment. Calling minimumLevel and mirrorsToConsole in turn locks
// twice, and a change may fall between them.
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

std::string AppLogger::consoleTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    long long ms = sinceEpoch % 1000;
    long long seconds = sinceEpoch / 1000;
    // Division truncates toward zero, so -1500 ms splits into -1 s and -500 ms; the adjustment
    // makes that -2 s and 500 ms, keeping the printed milliseconds within 0 to 999.
    if (ms < 0) {  // moments before 1970 still show a clock reading
        ms += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // localtime_r fills the caller's own tm, so threads formatting at once do not share a buffer.
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
    std::string line;
    // The fixed text, time and longest level name come to 37 characters, so 40 plus the two
    // strings avoids regrowth.
    line.reserve(40 + category.size() + message.size());
    line += '[';
    line += consoleTime(std::chrono::system_clock::now());
    line += "] [";
    line += consoleName(level);
    line += "] [Zuruduve.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void AppLogger::log(Level level, const std::string& message) const {
    Configuration config;
    std::shared_ptr<const SystemSink> sink;
    {
        std::lock_guard lock(settings().mutex);
        config = settings().config;
        // Sharing ownership keeps the function alive for the call below even if setSystemSink
        // replaces it meanwhile.
        if (level >= config.minimumLevel) sink = settings().sink;
    }
    if (level < config.minimumLevel) return;
    if (sink) (*sink)(level, subsystem_, category_, message);
    // Debug, info and notice reach only the sink, however low the minimum level is.
    if (config.mirrorsToConsole && level >= Level::warning) {
        if (!writeStderr(consoleLine(level, category_, message))) {
            // Standard error has just failed, so the report goes to standard output, flushed at
            // once so that it does not wait in the buffer.
            std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
            std::fflush(stdout);
        }
    }
}

void LogConsole::write(AppLogger::Level level, const std::string& category, const std::string& message) {
    // Held for the whole line, so that a line needing several write calls is not mixed with
    // another caller's under the same mutex. AppLogger::log does not take this lock.
    std::lock_guard lock(mutex_);
    if (!writeStderr(AppLogger::consoleLine(level, category, message))) {
        std::printf("Fatal: Failed to write to standard error. Underlying error: %s\n", std::strerror(errno));
        std::fflush(stdout);
    }
}

}  // namespace zuruduve
