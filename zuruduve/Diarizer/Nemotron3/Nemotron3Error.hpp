/*
 * Carries a failure as a kind for code to branch on, a detail, and a full message in the base
 * class. Callers create one through the static factories, and equality compares kind and detail.
 */
#pragma once
// The failures of the Nemotron 3 diarizer: a fixed prefix and the detail.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class Nemotron3Error : public Error {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState };

    static Nemotron3Error modelLoadFailed(std::string detail);
    static Nemotron3Error inferenceFailed(std::string detail);
    static Nemotron3Error invalidState(std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    bool operator==(const Nemotron3Error& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

private:
    // The base is initialised before the members, so the message copies the detail before it is
    // moved.
    Nemotron3Error(Kind kind, const char* prefix, std::string detail)
        : Error(prefix + detail), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
