#pragma once
// The library's one logging facility. Each component owns a logger named
// after it; messages go to the system sink and, from warning up, to standard
// error as "[HH:mm:ss.SSS] [WARN] [Zuruduve.Category] message".
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zuruduve {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static constexpr int rawValue(Level level) { return static_cast<int>(level); }
    // 0 to 5 give a level; every other value gives none.
    static std::optional<Level> levelFromRawValue(int raw);
    static const char* consoleName(Level level);

    // The record type a level is filed under in the system log.
    enum class SystemLogType { debug, info, standard, error, fault };
    static SystemLogType systemLogType(Level level);

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // Where messages go besides standard error: the system log (syslog, off
    // unless enabled) or, in tests, a capture sink. Called for every message
    // at or above the minimum level.
    using SystemSink = std::function<void(Level, const std::string& subsystem, const std::string& category,
                                          const std::string& message)>;
    static void setSystemSink(SystemSink sink);
    // Routes the system sink to syslog(3).
    static void enableSyslog();

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(const std::string& message) const { log(Level::debug, message); }
    void info(const std::string& message) const { log(Level::info, message); }
    void notice(const std::string& message) const { log(Level::notice, message); }
    void warning(const std::string& message) const { log(Level::warning, message); }
    void error(const std::string& message) const { log(Level::error, message); }
    void fault(const std::string& message) const { log(Level::fault, message); }
    void log(Level level, const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool on);
    static Configuration configuration();
    // Read once when a logger is made with a category alone; set it at start-up.
    static std::string defaultSubsystem;

    // The console line for one message, with its trailing line feed.
    static std::string consoleLine(Level level, const std::string& category, const std::string& message);
    // "HH:mm:ss.SSS" of a moment in the local time zone.
    static std::string consoleTime(std::chrono::system_clock::time_point when);

private:
    std::string subsystem_;
    std::string category_;
};

inline bool operator<(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) < static_cast<int>(b); }
inline bool operator<=(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) <= static_cast<int>(b); }
inline bool operator>(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) > static_cast<int>(b); }
inline bool operator>=(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) >= static_cast<int>(b); }

// Writes console lines for any level, one write at a time; ignores the
// minimum level and the mirror switch.
class LogConsole {
public:
    void write(AppLogger::Level level, const std::string& category, const std::string& message);

private:
    std::mutex mutex_;
};

}  // namespace zuruduve
