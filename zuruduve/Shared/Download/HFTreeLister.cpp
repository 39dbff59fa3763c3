/*
 * Turns the hub's paged folder listings into one flat list of files. listTree starts a Listing at
 * the given folder; its list method fetches page after page, appends the accepted files and calls
 * itself for each accepted folder as it meets it, so the result is in depth-first order. The page
 * and entry counters and the set of visited folders are shared by the whole recursion, which
 * bounds the work a listing can cause. HTTP access comes in through the Fetch function, and fetch
 * builds the one that uses a real session.
 */
#include "zuruduve/Shared/Download/HFTreeLister.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "platform/net/Url.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace zuruduve {

namespace {

using Json = nlohmann::json;

const AppLogger& logger() {
    static const AppLogger l("HFTreeLister");
    return l;
}

std::string folderLabel(const std::string& folder) { return folder.empty() ? "repo root" : folder; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Used to compare paths, not to build URLs. "a%20b" becomes "a b"; a '%' without two hex digits
// after it, as in "100%" or "%zz", stays as it is.
std::string percentDecoded(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The listed SHA-256 of an LFS file: 64 hex digits, lower-cased.
std::optional<std::string> lfsSha256(const Json& entry) {
    auto lfs = entry.find("lfs");
    if (lfs == entry.end() || !lfs->is_object()) return std::nullopt;
    auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
    std::string v = oid->get<std::string>();
    if (v.size() != 64) return std::nullopt;
    for (auto& c : v) {
        if (hexValue(c) < 0) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v;
}

// -1 stands for an unknown size. It must not become 0, because FileDownloader::ensure creates an
// empty file for a listed size of 0 without any request.
std::int64_t listedSize(const Json& entry) {
    auto size = entry.find("size");
    if (size == entry.end()) return -1;
    // Tested first because is_number_integer is also true for unsigned values; one above the int64
    // maximum would not fit and counts as unknown.
    if (size->is_number_unsigned()) {
        auto v = size->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                        : static_cast<std::int64_t>(v);
    }
    if (size->is_number_integer()) return size->get<std::int64_t>();
    return -1;
}

// The state of one listTree call. The first four members are references, so the arguments must
// outlive it; it therefore stays a local of listTree.
struct Listing {
    const std::string& repo;
    const std::string& revision;
    const HFTreeLister::Include& include;
    const HFTreeLister::Fetch& fetch;
    std::set<std::string> visitedFolders;
    std::size_t pages = 0;
    std::size_t entries = 0;
    std::vector<RemoteFile> files;

    // Lists one folder and, through recursion, the folders below it. Both guards run before any
    // request: the depth limit stops endless nesting, and the visited set stops a folder that is
    // named twice from adding its files twice.
    void list(const std::string& folder, int depth) {
        if (depth > HFTreeLister::maxDepth)
            throw HFTreeLister::InvalidListing(folder, "folders nest deeper than " +
                                                           std::to_string(HFTreeLister::maxDepth) + " levels");
        if (!visitedFolders.insert(folder).second)
            throw HFTreeLister::InvalidListing(folder, "the folder is listed more than once");

        const std::string treePath = "tree/" + revision + (folder.empty() ? "" : "/" + folder);
        std::optional<std::string> url = ModelRegistry::apiModels(repo, treePath);
        // Kept per folder, unlike visitedFolders, since it only has to detect a cursor that loops
        // within this folder's pages.
        std::set<std::string> fetched;
        const std::string prefix = folder.empty() ? std::string() : folder + "/";

        while (url) {
            // A repeated URL ends this folder with a warning, keeping the files found so far. With
            // cursors leading from A to B and back to A, the third round stops after 2 pages.
            if (!fetched.insert(*url).second) {
                logger().warning("Pagination cursor for " + folderLabel(folder) + " repeats " + *url +
                                 "; stopping after " + std::to_string(fetched.size()) + " page(s).");
                return;
            }
            if (++pages > HFTreeLister::maxPages)
                throw HFTreeLister::InvalidListing(folder, "more than " + std::to_string(HFTreeLister::maxPages) +
                                                               " pages");
            const std::string current = *url;
            platform::net::DataResponse page = fetch(current);
            const int status = page.response.statusCode;
            // Tested before the body is validated: a rate-limit answer may carry an HTML page,
            // which would otherwise be reported as an HTML error and lose its status.
            if (status == 429 || status == 503) {
                throw DownloadError::rateLimited(
                    status, "Rate limited while " +
                                (folder.empty() ? std::string("listing files") : "listing files in " + folder) +
                                " (HTTP " + std::to_string(status) + ")");
            }
            HFClient::validateJSONResponse(page.body, folder);
            Json body = platform::system::JsonReader::parse(page.body);
            if (!body.is_array()) throw DownloadError::invalidResponse();
            // The whole page is checked before any entry is used, so a malformed one adds no files
            // and starts no recursion.
            for (const auto& entry : body)
                if (!entry.is_object()) throw DownloadError::invalidResponse();

            for (const auto& entry : body) {
                auto path = entry.find("path");
                auto type = entry.find("type");
                // Entries without a string path and type are skipped and not counted; entries of
                // other types count towards the limit and are then dropped below.
                if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
                if (++entries > HFTreeLister::maxEntries)
                    throw HFTreeLister::InvalidListing(folder, "more than " +
                                                                   std::to_string(HFTreeLister::maxEntries) + " entries");
                const std::string p = path->get<std::string>();
                const std::string t = type->get<std::string>();
                if (t != "directory" && t != "file") continue;
                // Runs before p reaches the include callback, the recursion or the result, as
                // these paths come from the server.
                platform::system::requireSafeRelativePath(p);
                // The prefix ends in a slash, so for folder "a" the entry "ab/x" is refused, and
                // so is "a/" itself. At the root the prefix is empty and only an empty path fails.
                if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0)
                    throw HFTreeLister::InvalidListing(folder, "the entry \"" + p + "\" lies outside the folder");
                if (t == "directory") {
                    // A folder that include declines is never requested, which leaves out
                    // everything beneath it.
                    if (include(p, true)) list(p, depth + 1);
                } else if (include(p, false)) {
                    files.push_back(RemoteFile{p, listedSize(entry), lfsSha256(entry)});
                }
            }

            // Cleared first, so the loop ends unless a next link is found and accepted.
            url.reset();
            if (auto next = HFClient::nextPageURL(page.response)) {
                // Pages of one folder stay on the page's own origin and path;
                // only the query (the hub's cursor) may change.
                const std::string& here = page.response.url.empty() ? current : page.response.url;
                // The response's own URL is preferred because after a redirect it can differ from
                // the one requested. Paths are compared decoded, so a link that writes "%20" where
                // the other differs only in escaping still matches.
                auto a = platform::net::Url::parse(here);
                auto b = platform::net::Url::parse(*next);
                if (!a || !b || !a->sameOrigin(*b) || percentDecoded(a->path) != percentDecoded(b->path))
                    throw HFTreeLister::InvalidListing(folder, "the next page " + *next + " leaves the listing");
                url = *next;
            }
        }
    }
};

}  // namespace

HFTreeLister::InvalidListing::InvalidListing(const std::string& folder, const std::string& reason)
    : Error("Invalid repository listing for " + folderLabel(folder) + ": " + reason), reason_(reason) {}

// The starting folder is not offered to include. It must come without a trailing slash: "a/" would
// give the prefix "a//", and the entry "a/x" would be refused.
std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const Include& include,
                                               const Fetch& fetch) {
    Listing listing{repoRemotePath, revision, include, fetch, {}, 0, 0, {}};
    listing.list(startingAt, 0);
    // A member is not moved implicitly on return, so without std::move the whole vector would be
    // copied.
    return std::move(listing.files);
}

// The returned function holds a reference, so the session must outlive it. The offline switch is
// read on every call, and turning it on during a listing stops the next page.
HFTreeLister::Fetch HFTreeLister::fetch(platform::net::HttpSession& session) {
    return [&session](const std::string& url) {
        if (HFClient::offlineMode()) {
            auto parsed = platform::net::Url::parse(url);
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
        }
        platform::net::HttpRequest request(url, 1800);
        // Applied per URL, so each page address is judged anew before the token is attached.
        HFClient::applyAuthorization(request);
        return session.data(request, platform::net::HttpSession::listingBodyLimit);
    };
}

}  // namespace zuruduve
