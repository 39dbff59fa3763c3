/*
 * Works out how many threads the process may run by taking the smallest of three limits: the CPUs
 * it may be scheduled on, its cgroup CPU quota and a setting from the environment.
 * processThreadBudget gathers the three and passes them to threadBudget, which is plain
 * arithmetic. For the quota, the text of /proc/self/cgroup becomes paths, and each path is walked
 * up to its root while the quota files on the way are read. A limit that is absent or cannot be
 * parsed becomes nullopt and leaves the result alone.
 */
#include "platform/system/ThreadBudget.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/Environment.hpp"

namespace platform::system {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<long long> wholeInteger(std::string_view s) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it can't use, so the end check is what refuses
    // "12abc". A minus sign is accepted: "-1" parses, and quotaOf then treats it as no limit.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> quotaOf(std::optional<long long> quota, std::optional<long long> period) {
    // Requiring a positive period also rules out a division by zero.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::string> fileText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Quotas of `file` in `root + path` and each of its ancestors; the smallest wins.
template <class Read>
std::optional<double> tightestOnPath(const std::string& root, std::string path, Read read) {
    std::optional<double> best;
    // For "/a/b" this reads root/a/b, root/a and then root itself. A level without a quota doesn't
    // stop the walk, as an ancestor may still set a tighter one.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (const auto q = read(root + (path == "/" ? "" : path))) best = best ? std::min(*best, *q) : *q;
        if (path.empty() || path == "/") break;
        const auto slash = path.rfind('/');
        // For "/a" the slash is at 0; the lower bound of 1 keeps "/" as the parent.
        path = slash == std::string::npos ? std::string("/") : path.substr(0, std::max<std::size_t>(slash, 1));
    }
    return best;
}

}  // namespace

std::optional<double> parseCgroupCpuMax(std::string_view text) {
    // The file's trailing newline must go first: "150000 100000\n" then gives 1.5.
    text = trimmed(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = text.substr(0, space), period = trimmed(text.substr(space + 1));
    if (quota == "max") return std::nullopt;
    return quotaOf(wholeInteger(quota), wholeInteger(period));
}

std::optional<double> parseCgroupCfsQuota(std::string_view quotaText, std::string_view periodText) {
    return quotaOf(wholeInteger(trimmed(quotaText)), wholeInteger(trimmed(periodText)));
}

std::optional<std::size_t> parseThreadSetting(std::string_view text) {
    // Nine digits at most keeps the value below 2^30, so the later cast fits a 32-bit size_t too.
    // Nothing is trimmed: " 4" is refused.
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const auto v = wholeInteger(text);
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

CgroupPaths parseProcCgroup(std::string_view text) {
    CgroupPaths out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Without the npos test, nl + 1 would wrap to 0 and a last line with no newline would be
        // read forever.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // hierarchy-id:controller-list:path
        const auto c1 = line.find(':');
        // Just the first two colons separate fields, so a path may contain colons itself.
        const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path(line.substr(c2 + 1));
        if (path.empty() || path.front() != '/') continue;
        if (id == "0" && controllers.empty()) {
            out.unified = path;
            continue;
        }
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            // Whole names are compared, so "cpu,cpuacct" matches but "cpuset" doesn't.
            if (rest.substr(0, comma) == "cpu") out.cpu = path;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return out;
}

std::size_t threadBudget(std::size_t affinityCpus, std::optional<double> quotaCpus, std::optional<std::size_t> setting) {
    // With 8 CPUs, a quota of 1.5 gives 2 and one of 0.2 gives 1. The 1e6 bound keeps the
    // conversion from double in range. The setting can lower the count but not raise it.
    std::size_t n = std::max<std::size_t>(affinityCpus, 1);
    // A fractional quota still gets the CPU it is partly entitled to.
    if (quotaCpus && *quotaCpus > 0)
        n = std::min(n, static_cast<std::size_t>(std::max(1.0, std::ceil(std::min(*quotaCpus, 1e6)))));
    if (setting && *setting > 0) n = std::min(n, *setting);
    return n;
}

std::size_t affinityCpuCount() {
    // Masks larger than cpu_set_t exist on big machines: grow until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
        // EINVAL means the mask was too small for the kernel, so a doubled one is tried; a larger
        // mask wouldn't cure other errors.
        if (rc != 0 && errno != EINVAL) break;
    }
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<double> cgroupCpuQuota() {
    const auto self = fileText("/proc/self/cgroup");
    if (!self) return std::nullopt;
    const CgroupPaths paths = parseProcCgroup(*self);
    std::optional<double> best;
    const auto keep = [&](std::optional<double> q) {
        if (q) best = best ? std::min(*best, *q) : *q;
    };
    if (paths.unified)
        keep(tightestOnPath("/sys/fs/cgroup", *paths.unified, [](const std::string& dir) -> std::optional<double> {
            const auto t = fileText(dir + "/cpu.max");
            return t ? parseCgroupCpuMax(*t) : std::nullopt;
        }));
    // The cpu controller may be mounted under either name. A missing mount yields no quota, and
    // reading the same one twice can't change a minimum.
    if (paths.cpu)
        for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"})
            keep(tightestOnPath(mount, *paths.cpu, [](const std::string& dir) -> std::optional<double> {
                const auto q = fileText(dir + "/cpu.cfs_quota_us");
                const auto p = fileText(dir + "/cpu.cfs_period_us");
                return q && p ? parseCgroupCfsQuota(*q, *p) : std::nullopt;
            }));
    return best;
}

std::size_t processThreadBudget() {
    const auto setting = environmentValue("ZURUDUVE_THREADS");
    return threadBudget(affinityCpuCount(), cgroupCpuQuota(), setting ? parseThreadSetting(*setting) : std::nullopt);
}

}  // namespace platform::system
