#pragma once
// Lists the files below a folder of a hub repository through the tree API,
// one paginated request chain per folder, descending into sub-folders on the
// client side. A filter decides which files stay and which folders are
// visited at all.
//
// The hub is outside input: every entry path must be a plain relative path
// below the folder being listed (no absolute path, "..", ".", empty
// component, backslash or NUL), a folder is listed once, nesting, pages and
// entries are capped, and a next-page link must stay on the page's own
// origin and path. A listing that breaks these rules fails as a whole.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/HttpSession.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/RemoteFile.hpp"

namespace zuruduve {

class HFTreeLister {
public:
    // (entry path from the repository root, true for a folder) -> keep it.
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;
    // One GET of a page URL.
    using Fetch = std::function<platform::net::DataResponse(const std::string& url)>;

    static constexpr int maxDepth = 32;                // folder levels below the starting folder
    static constexpr std::size_t maxPages = 10000;     // requests of one listing
    static constexpr std::size_t maxEntries = 200000;  // entries of one listing, all pages

    // A listing that is structurally unsound (see above).
    class InvalidListing : public Error {
    public:
        InvalidListing(const std::string& folder, const std::string& reason);
        const std::string& reason() const noexcept { return reason_; }

    private:
        std::string reason_;
    };

    // The files below `startingAt` ("" for the root) of `repoRemotePath`
    // (mapped through the repository overrides) at `revision`, depth first
    // in page order. Fails with DownloadError (rateLimited, htmlErrorResponse,
    // invalidResponse, networkDisabled from the standard fetch), the JSON
    // parser's error, ModelRegistry::Error, platform::system::UnsafePathError
    // for a refused entry path, InvalidListing, or whatever `fetch` throws.
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include, const Fetch& fetch);

    // The standard fetch over `session`: refuses offline, GET with a time-out
    // of 1800 s and the token where it may go.
    static Fetch fetch(platform::net::HttpSession& session);
};

}  // namespace zuruduve
