/*
 * Keeps header fields as name/value pairs in one vector and answers queries with a linear scan
 * through namesEqual, so lookup, replacement and removal agree on which names are the same.
 */
#include "platform/net/HttpHeaders.hpp"

#include <algorithm>

namespace platform::net {

namespace {
// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(const std::string& name, std::string value) {
    // With the old fields dropped first, the new one goes to the end of the order, not to the old
    // position.
    remove(name);
    entries_.emplace_back(name, std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return namesEqual(e.first, name); }),
                   entries_.end());
}

void HttpHeaders::appendToLastValue(std::string_view text) {
    if (!entries_.empty()) entries_.back().second += text;
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return namesEqual(e.first, name); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    // Stays nullopt when no field matches, which tells an absent field from one present with an
    // empty value.
    std::optional<std::string> out;
    for (const auto& e : entries_) {
        if (!namesEqual(e.first, name)) continue;
        if (out) {
            *out += ", ";
            *out += e.second;
        } else {
            out = e.second;
        }
    }
    return out;
}

}  // namespace platform::net
