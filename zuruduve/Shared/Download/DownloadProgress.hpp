#pragma once
#include <functional>
#include <string>

namespace zuruduve {

struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    int completedFiles = 0;  // downloading
    int totalFiles = 0;      // downloading
    std::string modelName;   // compiling; empty on the final report of a load

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completed, int total) { return {Kind::downloading, completed, total, {}}; }
    static DownloadPhase compiling(std::string model) { return {Kind::compiling, 0, 0, std::move(model)}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;  // 0 to 1 for the whole operation
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace zuruduve
