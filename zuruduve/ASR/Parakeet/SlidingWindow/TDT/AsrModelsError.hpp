#pragma once
// The error of the Parakeet model store; other model loaders raise it too.
#include <filesystem>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The file name of modelNotFound, the message of the other cases.
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& location() const noexcept { return location_; }
    const std::string& errorDescription() const noexcept { return message(); }

    bool operator==(const AsrModelsError& o) const {
        return kind_ == o.kind_ && detail_ == o.detail_ && location_ == o.location_;
    }

private:
    AsrModelsError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

}  // namespace zuruduve
