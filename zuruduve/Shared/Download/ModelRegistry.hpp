#pragma once
// Where the model hub is and what its URLs look like: the base URL (set by the
// embedding application, else REGISTRY_URL, else MODEL_REGISTRY_URL, else the
// public hub), repository-path and revision overrides, URL builders, and the
// proxies of the shared connection (lower-case https_proxy / http_proxy only).
#include <map>
#include <optional>
#include <string>

#include "platform/net/SessionConfiguration.hpp"
#include "platform/system/Error.hpp"

namespace zuruduve {

class ModelRegistry {
public:
    class Error : public zuruduve::Error {
    public:
        enum class Kind { invalidURL };
        static Error invalidURL(std::string text) { return Error(std::move(text)); }
        Kind kind() const noexcept { return Kind::invalidURL; }
        // The assembled text the URL parser refused.
        const std::string& url() const noexcept { return url_; }
        const std::string& description() const noexcept { return message(); }

    private:
        explicit Error(std::string text) : zuruduve::Error("Invalid URL construction: " + text), url_(std::move(text)) {}
        std::string url_;
    };

    static constexpr const char* publicHubURL = "https://huggingface.co";

    // Evaluated at every access; the first of: the value given to
    // setBaseURL, REGISTRY_URL, MODEL_REGISTRY_URL, the public hub. Taken
    // verbatim (a trailing "/" is kept).
    static std::string baseURL();
    // Once set, the value stays for the life of the process.
    static void setBaseURL(std::string url);

    // Keys are catalog repository paths or leading parts of them ending at a
    // path component; set them before use.
    static std::map<std::string, std::string> repoOverrides();
    static void setRepoOverrides(std::map<std::string, std::string> overrides);
    static std::map<std::string, std::string> revisionOverrides();
    static void setRevisionOverrides(std::map<std::string, std::string> overrides);

    // The builders parse the concatenated text and throw Error::invalidURL
    // when it is no URL; nothing is percent-encoded here.
    static std::string resolveModel(const std::string& repo, const std::string& path, const std::string& revision);
    static std::string apiModels(const std::string& repo, const std::string& path);
    static std::string apiDatasets(const std::string& repo, const std::string& path);
    static std::string resolveDataset(const std::string& repo, const std::string& path, const std::string& revision);
    static std::string resolveDatasetBase(const std::string& repo, const std::string& revision);

    // The repository-path override applied: the longest matching key wins; a
    // prefix key keeps the rest of the path ("A/b" -> "C/d" maps "A/b/x" to "C/d/x").
    static std::string mapRepoPath(const std::string& repo);
    // The revision override of the longest key matching the catalog path, else `fallback`.
    static std::string mapRevision(const std::string& repo, const std::string& fallback);

    // Proxies from https_proxy and http_proxy; nullopt when neither gives one.
    static std::optional<platform::net::ProxySettings> configureProxySettings();
    // One proxy variable's value, which needs a scheme, a host and an explicit
    // port; `type` is "HTTPS" or "HTTP" (any other gives nullopt silently).
    static std::optional<platform::net::ProxyEndpoint> parseProxyURL(const std::string& raw, const std::string& type);
};

}  // namespace zuruduve
