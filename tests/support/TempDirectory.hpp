#pragma once
// A fresh folder under the temporary folder, removed with everything in it.
#include <filesystem>
#include <string>

namespace testsupport {

class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "zuruduve-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
