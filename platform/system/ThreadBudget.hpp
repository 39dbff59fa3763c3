#pragma once
// How many worker threads the process should run: the CPUs it may run on (its
// affinity mask), lowered by a cgroup CPU quota where one is set, capped by
// ZURUDUVE_THREADS. The parsers take text so the rules can be tested without
// the machine's files.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// cgroup v2 "cpu.max" ("max 100000" or "150000 100000"): the quota in CPUs,
// nullopt when unlimited or malformed.
std::optional<double> parseCgroupCpuMax(std::string_view text);
// cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us": the quota in CPUs,
// nullopt when unlimited (-1) or malformed.
std::optional<double> parseCgroupCfsQuota(std::string_view quotaText, std::string_view periodText);
// A thread count setting: a positive decimal integer and nothing else.
std::optional<std::size_t> parseThreadSetting(std::string_view text);

struct CgroupPaths {
    std::optional<std::string> unified;  // cgroup v2 path ("0::/user.slice/...")
    std::optional<std::string> cpu;      // cgroup v1 path of the cpu controller
};
// Reads /proc/self/cgroup text.
CgroupPaths parseProcCgroup(std::string_view text);

// The budget from its inputs: at least one thread.
std::size_t threadBudget(std::size_t affinityCpus, std::optional<double> quotaCpus, std::optional<std::size_t> setting);

// The machine's inputs.
std::size_t affinityCpuCount();
// The tightest quota on the way from the process's cgroup up to the root.
std::optional<double> cgroupCpuQuota();

// Threads for the process-wide pool, from the machine and ZURUDUVE_THREADS.
std::size_t processThreadBudget();

}  // namespace platform::system
