/*
 * Keeps a thread-local list of compiled patterns keyed by pointer address, so a lookup compares no
 * text and needs no lock.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Regex.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace zuruduve::supertonic3regex {

const platform::system::unicode::Regex* compiled(const char* pattern) {
    using platform::system::unicode::Regex;
    static thread_local std::vector<std::pair<const char*, std::unique_ptr<Regex>>> cache;
    for (auto& [p, r] : cache)
        if (p == pattern) return r.get();
    try {
        cache.emplace_back(pattern, std::make_unique<Regex>(pattern));
    } catch (const std::exception&) {
        // A failed compile is stored as null, so later calls return null without trying again.
        cache.emplace_back(pattern, nullptr);
    }
    return cache.back().second.get();
}

}  // namespace zuruduve::supertonic3regex
