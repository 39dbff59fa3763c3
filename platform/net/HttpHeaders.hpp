#pragma once
// Header fields of a request or response. Names compare case-insensitively;
// insertion order is kept, and a field sent several times reads as one value
// joined with ", " (the way HTTP allows repeated fields to be combined).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name.
    void set(const std::string& name, std::string value);
    void remove(std::string_view name);
    bool contains(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    // Continues the value of the field added last.
    void appendToLastValue(std::string_view text);
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace platform::net
