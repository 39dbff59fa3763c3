/*
 * Builds hub addresses from process-wide settings and takes proxy endpoints from the environment.
 * The base URL, path overrides and revision overrides sit in one mutex-guarded state; an accessor
 * locks it, copies or replaces one value and lets go. URL builders read the settings at call time,
 * so a setter affects later URLs but not strings already built. Base URL and path overrides are
 * read under separate locks, so a URL built during a concurrent change can combine an old value
 * with a new one.
 */
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/net/Url.hpp"
#include "platform/system/Environment.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace {

// The mutex guards the three fields below it. Getters hand out copies, so no reference into this
// state outlives the lock.
struct RegistryState {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    std::map<std::string, std::string> repoOverrides;
    std::map<std::string, std::string> revisionOverrides;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// callers in other static initialisers find it ready.
RegistryState& state() {
    static RegistryState s;
    return s;
}

const AppLogger& logger() {
    static const AppLogger l("ModelRegistry");
    return l;
}

// Passes the text through unchanged when it parses; otherwise the error takes the text over, so
// the caller can see what was refused.
std::string checked(std::string text) {
    if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
    return text;
}

// Keys longest first; a key matches the path itself or a leading part that
// ends at a "/".
std::optional<std::pair<std::string, std::string>> longestMatch(const std::map<std::string, std::string>& table,
                                                                 const std::string& path) {
    // Pointers avoid copying the entries. They stay valid because callers pass a temporary map
    // that lives until this call returns, and the result is a copied pair.
    std::vector<const std::pair<const std::string, std::string>*> keys;
    for (const auto& e : table) keys.push_back(&e);
    // Longest first makes the first hit the most specific one: with keys "A" and "A/b", the path
    // "A/b/x" takes the value of "A/b".
    std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    for (auto* e : keys) {
        const std::string& k = e->first;
        // The "/" check stops a key from matching half a component: "A/b" matches "A/b" and
        // "A/b/x" but not "A/bc".
        if (path == k || (path.size() > k.size() && path.compare(0, k.size(), k) == 0 && path[k.size()] == '/'))
            return std::make_pair(k, e->second);
    }
    return std::nullopt;
}

}  // namespace

std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(state().mutex);
        if (state().customBaseURL) return *state().customBaseURL;
    }
    if (auto v = platform::system::environmentValue("REGISTRY_URL")) return *v;
    if (auto v = platform::system::environmentValue("MODEL_REGISTRY_URL")) return *v;
    return publicHubURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(state().mutex);
    state().customBaseURL = std::move(url);
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
    std::lock_guard lock(state().mutex);
    return state().repoOverrides;
}

void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> ModelRegistry::revisionOverrides() {
    std::lock_guard lock(state().mutex);
    return state().revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().revisionOverrides = std::move(overrides);
}

std::string ModelRegistry::mapRepoPath(const std::string& repo) {
    auto m = longestMatch(repoOverrides(), repo);
    if (!m) return repo;
    // With "A/b" mapped to "C/d", "A/b/x" gives "C/d" plus the remainder "/x"; an exact match
    // leaves an empty remainder.
    return m->second + repo.substr(m->first.size());
}

// Keys are compared with the path as given, before any path override, so a revision key must use
// the catalog name even when the repository is also remapped.
std::string ModelRegistry::mapRevision(const std::string& repo, const std::string& fallback) {
    auto m = longestMatch(revisionOverrides(), repo);
    return m ? m->second : fallback;
}

// Only the repository path is mapped here; the revision goes in as passed, so a caller wanting the
// revision override applies mapRevision first. With "A/b" mapped to "C/d", revision "main" and
// path "x.json", the base is followed by "/C/d/resolve/main/x.json".
std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& path, const std::string& revision) {
    return checked(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path);
}

std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + path);
}

// Dataset paths bypass the repository overrides, which apply to model URLs only.
std::string ModelRegistry::apiDatasets(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& repo, const std::string& path,
                                          const std::string& revision) {
    return checked(baseURL() + "/datasets/" + repo + "/resolve/" + revision + "/" + path);
}

// Gives the prefix that resolveDataset extends with "/" and a path. It is not parsed here, so this
// builder does not throw invalidURL.
std::string ModelRegistry::resolveDatasetBase(const std::string& repo, const std::string& revision) {
    return baseURL() + "/datasets/" + repo + "/resolve/" + revision;
}

std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
    platform::net::ProxySettings settings;
    // A value that parseProxyURL refuses leaves its field unset, so one bad variable does not
    // discard the other.
    if (auto v = platform::system::environmentValue("https_proxy")) settings.https = parseProxyURL(*v, "HTTPS");
    if (auto v = platform::system::environmentValue("http_proxy")) settings.http = parseProxyURL(*v, "HTTP");
    if (settings.empty()) return std::nullopt;
    return settings;
}

std::optional<platform::net::ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& raw,
                                                                          const std::string& type) {
    auto url = platform::net::Url::parse(raw);
    if (!url || url->host.empty() || !url->port) {
        logger().warning("Invalid " + type + " proxy URL: " + raw);
        return std::nullopt;
    }
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info("Configured " + type + " proxy: " + url->host + ":" + std::to_string(*url->port));
    return platform::net::ProxyEndpoint{url->host, *url->port};
}

}  // namespace zuruduve
