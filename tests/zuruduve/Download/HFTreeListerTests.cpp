/*
 * Exercises HFTreeLister::listTree, which walks a repository folder by folder and page by page and
 * returns its files. Most tests pass it a scripted fetch function that answers from a table of
 * URLs and records each request, so both the result and the exact traffic can be checked. The
 * tests at the end use the real fetch and session against the fixture's fake hub, for what the
 * script cannot show: the body limit, offline mode and the token header. The registry address set
 * in the fixture has to agree with the one the script builds its URLs from, or no page would be
 * found.
 */
#include <gtest/gtest.h>

#include <map>

#include "HubFixture.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using platform::net::DataResponse;
using testsupport::FakeHub;

namespace {

const std::string kListerRepo = "Vuzudarad/lister-coreml";

// Answers from a table keyed by URL; records what was asked.
struct ScriptedHub {
    struct Page {
        // The defaults let a test give only a body and get a 200 answer without a next page.
        Page(std::string b = {}, int s = 200, std::string l = {}) : body(std::move(b)), status(s), link(std::move(l)) {}
        std::string body;
        int status;
        std::string link;  // Link header, if any
    };
    std::map<std::string, Page> pages;
    // Holds every requested URL in order, including those that had no page, so tests can count
    // requests as well as look for them.
    std::vector<std::string> asked;
    // Consulted only for URLs missing from pages. When it is empty too, the answer is a 404, so a
    // request the test did not expect makes the listing fail.
    std::function<Page(const std::string& url)> fallback;

    // Pages are looked up by exact string, so this must produce the same text the lister requests.
    // For folder "a" and query "cursor=1" it ends in /tree/main/a?cursor=1; for the root it ends
    // in /tree/main with no trailing slash.
    static std::string url(const std::string& folder, const std::string& query = {}) {
        return "http://127.0.0.1:9/api/models/" + kListerRepo + "/tree/main" + (folder.empty() ? "" : "/" + folder) +
               (query.empty() ? "" : "?" + query);
    }
    // The returned function keeps a pointer to this object, so the hub must outlive it. No
    // connection is opened.
    HFTreeLister::Fetch fetch() {
        return [this](const std::string& u) {
            asked.push_back(u);
            Page p;
            if (auto it = pages.find(u); it != pages.end()) {
                p = it->second;
            } else if (fallback) {
                p = fallback(u);
            } else {
                p = Page{"{\"error\":\"Entry not found\"}", 404, {}};
            }
            DataResponse r;
            r.response.statusCode = p.status;
            // Reports the requested URL as the final one, as if there had been no redirect.
            r.response.url = u;
            if (!p.link.empty()) r.response.headers.add("Link", p.link);
            r.body = p.body;
            return r;
        };
    }
};

struct ListerTest : HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // Set after the base set-up so that this address is the one in force; it must equal the
        // prefix in ScriptedHub::url.
        env.set("REGISTRY_URL", "http://127.0.0.1:9");
    }
    std::vector<RemoteFile> list(const std::string& folder = {}, HFTreeLister::Include include = nullptr) {
        // An empty std::function throws when called, so a missing filter is replaced by one that
        // accepts everything.
        if (!include) include = [](const std::string&, bool) { return true; };
        return HFTreeLister::listTree(kListerRepo, "main", folder, include, script.fetch());
    }
    ScriptedHub script;
};

// Both arguments go into the JSON unescaped. This lets tests pass a size that is a fraction or a
// quoted string, but a backslash in a path has to be escaped by the caller.
std::string file(const std::string& path, const std::string& size = "10") {
    return R"({"type":"file","path":")" + path + R"(","size":)" + size + "}";
}
std::string dir(const std::string& path) { return R"({"type":"directory","path":")" + path + R"(","size":0})"; }
std::string array(std::initializer_list<std::string> entries) {
    std::string s = "[";
    // The length is above 1 once something follows the opening bracket, so the first entry gets no
    // comma and an empty list gives "[]".
    for (const auto& e : entries) s += (s.size() > 1 ? "," : "") + e;
    return s + "]";
}

std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

}  // namespace

// A folder's contents appear at the place where the folder was met, not after the rest of its
// page. That is why a/c/deep.bin comes between a/1.bin and a/2.bin, and x.json only after
// everything below a.
TEST_F(ListerTest, RootListingDescendsDepthFirstInPageOrder) {
    script.pages[ScriptedHub::url("")] = {array({dir("a"), file("x.json"), dir("b")})};
    script.pages[ScriptedHub::url("a")] = {array({file("a/1.bin"), dir("a/c"), file("a/2.bin")})};
    script.pages[ScriptedHub::url("a/c")] = {array({file("a/c/deep.bin")})};
    script.pages[ScriptedHub::url("b")] = {array({dir("b/only")})};
    script.pages[ScriptedHub::url("b/only")] = {array({file("b/only/z.bin")})};
    auto files = list();
    EXPECT_EQ(paths(files),
              (std::vector<std::string>{"a/1.bin", "a/c/deep.bin", "a/2.bin", "x.json", "b/only/z.bin"}));
    EXPECT_EQ(script.asked.front(), ScriptedHub::url(""));  // "tree/main", no query
}

// The filter sees a folder before its contents, so keep/k.bin is asked about before skip. There is
// no page for skip: requesting it would give a 404 and fail the listing.
TEST_F(ListerTest, FilterIsAskedAboutEveryEntryAndRefusedFoldersAreNeverRequested) {
    script.pages[ScriptedHub::url("")] = {array({dir("keep"), dir("skip"), file("drop.txt"), file("take.json")})};
    script.pages[ScriptedHub::url("keep")] = {array({file("keep/k.bin")})};
    std::vector<std::pair<std::string, bool>> asked;
    auto files = list("", [&](const std::string& p, bool isDir) {
        asked.emplace_back(p, isDir);
        return p != "skip" && p != "drop.txt";
    });
    EXPECT_EQ(paths(files), (std::vector<std::string>{"keep/k.bin", "take.json"}));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                         {"keep", true}, {"keep/k.bin", false}, {"skip", true}, {"drop.txt", false}, {"take.json", false}}));
    for (const auto& u : script.asked) EXPECT_EQ(u.find("/skip"), std::string::npos) << u;
}

// A size counts only when it is a JSON integer that fits; a fraction, a string, a missing field
// and 18446744073709551615 (the largest unsigned 64-bit value) all give -1, and the file stays in
// the list. The checksum is turned to lower case, and an oid such as "xyz" is dropped without
// dropping its file.
TEST_F(ListerTest, SizesAndTheLfsChecksum) {
    const std::string sha(64, 'A');
    script.pages[ScriptedHub::url("")] = {
        "[" + file("plain.bin", "123") + "," + file("fraction.bin", "1.5") + "," + file("text.bin", "\"9\"") + "," +
        R"({"type":"file","path":"nosize.bin"})" + "," + file("huge.bin", "18446744073709551615") + "," +
        R"({"type":"file","path":"lfs.bin","size":5,"lfs":{"oid":")" + sha + R"(","size":5}})" + "," +
        R"({"type":"file","path":"badlfs.bin","size":5,"lfs":{"oid":"xyz"}})" + "]"};
    auto files = list();
    // Fatal on purpose, since the checks below index up to files[6].
    ASSERT_EQ(files.size(), 7u);
    EXPECT_EQ(files[0].size, 123);
    EXPECT_EQ(files[1].size, -1);
    EXPECT_EQ(files[2].size, -1);
    EXPECT_EQ(files[3].size, -1);
    EXPECT_EQ(files[4].size, -1);
    EXPECT_EQ(files[5].size, 5);
    EXPECT_EQ(files[5].sha256, std::string(64, 'a'));
    EXPECT_FALSE(files[6].sha256);
    EXPECT_FALSE(files[0].sha256);
}

// Objects with an unknown type, or with a type or path that is missing or not a string, are
// skipped without an error. Elements that are not objects are treated differently:
// StatusesAndBodies expects [1, 2] to throw.
TEST_F(ListerTest, EntriesOfOtherShapesAreIgnored) {
    script.pages[ScriptedHub::url("")] = {
        R"([{"type":"symlink","path":"s"},{"path":"notype"},{"type":"file"},{"type":1,"path":"n"},)"
        R"({"type":"file","path":7},)" + file("ok.bin") + "]"};
    EXPECT_EQ(paths(list()), (std::vector<std::string>{"ok.bin"}));
}

TEST_F(ListerTest, EmptyArrayIsAnEmptyPage) {
    script.pages[ScriptedHub::url("")] = {"[]"};
    EXPECT_TRUE(list().empty());
}

// The second page links back to the first. The loop ends with a log message instead of an
// exception, the files of both pages are kept, and the first URL is not fetched again.
TEST_F(ListerTest, PaginationFollowsNextAndStopsWhenACursorRepeats) {
    const auto first = ScriptedHub::url("");
    const auto second = ScriptedHub::url("", "cursor=abc");
    script.pages[first] = {array({file("p1.bin")}), 200, "<" + second + ">; rel=\"next\""};
    script.pages[second] = {array({file("p2.bin")}), 200, "<" + first + ">; rel=\"next\""};
    auto files = list();
    EXPECT_EQ(paths(files), (std::vector<std::string>{"p1.bin", "p2.bin"}));
    EXPECT_EQ(script.asked.size(), 2u);
    EXPECT_TRUE(logs.contains("Pagination cursor for repo root repeats " + first + "; stopping after 2 page(s).",
                              "HFTreeLister"));
}

// The status is judged before the body: the 503 answer carries HTML yet is reported as rate
// limiting, while the same kind of body with a 200 is an HTML error. The message names the folder
// only when it is not the root.
TEST_F(ListerTest, StatusesAndBodies) {
    script.pages[ScriptedHub::url("")] = {"{\"error\":\"Repository not found\"}", 404};
    try {
        list();
        // Reached only if nothing was thrown. By default FAIL records the failure and returns from
        // the test, so it does not end up in the catch block.
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    script.pages[ScriptedHub::url("")] = {"<html>busy</html>", 503};
    try {
        list();
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
        EXPECT_EQ(e.statusCode(), 503);
        EXPECT_EQ(e.rateLimitMessage(), "Rate limited while listing files (HTTP 503)");
    }
    script.pages[ScriptedHub::url("sub")] = {"[]", 429};
    try {
        list("sub");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.rateLimitMessage(), "Rate limited while listing files in sub (HTTP 429)");
    }
    script.pages[ScriptedHub::url("")] = {"\n<!DOCTYPE HTML><html></html>", 200};
    try {
        list();
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
    }
    script.pages[ScriptedHub::url("")] = {"[1, 2]", 200};
    EXPECT_THROW(list(), DownloadError);
    // JSON that breaks off in the middle. Only std::exception is expected, which leaves the
    // concrete type of the parse error open.
    script.pages[ScriptedHub::url("")] = {"[{\"type\":", 200};
    EXPECT_THROW(list(), std::exception);
}

// There are no partial results: a.bin was already read, but the exception from sub discards it.
TEST_F(ListerTest, AFailureInASubfolderFailsTheWholeListing) {
    script.pages[ScriptedHub::url("")] = {array({file("a.bin"), dir("sub")})};
    script.pages[ScriptedHub::url("sub")] = {"{}", 500};
    EXPECT_THROW(list(), DownloadError);
}

// One bad path rejects the whole page, even though fine.bin comes first. The backslash case is
// escaped twice, once for C++ and once for JSON, so the lister sees a\b.
TEST_F(ListerTest, UnsafeEntryPathsMakeTheListingInvalid) {
    for (const std::string bad : {"../escape.bin", "/etc/passwd", "a/../../b", "a\\\\b", "a//b", "./a", "a/", ""}) {
        script.pages[ScriptedHub::url("")] = {"[" + file("fine.bin") + "," + file(bad) + "]"};
        EXPECT_THROW(list(), platform::system::UnsafePathError) << bad;
    }
    // Folder entries are held to the same rule as files.
    script.pages[ScriptedHub::url("")] = {"[" + dir("..") + "]"};
    EXPECT_THROW(list(), platform::system::UnsafePathError);
    // The raw string passes the escape through to the JSON parser, which turns it into a real zero
    // byte inside the path.
    script.pages[ScriptedHub::url("")] = {R"([{"type":"file","path":"nul\u0000.bin","size":1}])"};
    EXPECT_THROW(list(), platform::system::UnsafePathError);
}

TEST_F(ListerTest, EntriesMustLieBelowTheListedFolder) {
    script.pages[ScriptedHub::url("a")] = {array({dir("a")})};  // the folder lists itself
    EXPECT_THROW(list("a"), HFTreeLister::InvalidListing);
    script.pages[ScriptedHub::url("a")] = {array({file("b/elsewhere.bin")})};
    EXPECT_THROW(list("a"), HFTreeLister::InvalidListing);
    // "ab/x.bin" begins with the letter a but does not lie below a/, so the comparison has to
    // include the separator.
    script.pages[ScriptedHub::url("a")] = {array({file("ab/x.bin")})};
    EXPECT_THROW(list("a"), HFTreeLister::InvalidListing);
}

// The second entry for a is an error even though the first one was listed without trouble.
TEST_F(ListerTest, AFolderIsListedOnce) {
    script.pages[ScriptedHub::url("")] = {array({dir("a"), dir("a")})};
    script.pages[ScriptedHub::url("a")] = {array({file("a/x.bin")})};
    try {
        list();
        FAIL();
    } catch (const HFTreeLister::InvalidListing& e) {
        EXPECT_STREQ(e.what(), "Invalid repository listing for a: the folder is listed more than once");
    }
}

TEST_F(ListerTest, NestingIsCapped) {
    script.fallback = [](const std::string& u) {
        // Skips the root URL and the slash after it, so a request for .../tree/main/d/d yields
        // "d/d" and the answer names "d/d/d". The root must have its own page: without the slash,
        // the start would lie past the end of the string and substr would throw.
        std::string folder = u.substr(ScriptedHub::url("").size() + 1);
        return ScriptedHub::Page{array({dir(folder + "/d")})};
    };
    script.pages[ScriptedHub::url("")] = {array({dir("d")})};
    EXPECT_THROW(list(), HFTreeLister::InvalidListing);
    // The root plus maxDepth nested folders are requested; the folder one level deeper is refused
    // before any request for it.
    EXPECT_EQ(script.asked.size(), static_cast<std::size_t>(HFTreeLister::maxDepth) + 1);
}

// Each page links to a cursor not used before, so the check for repeated cursors cannot end the
// loop and only the cap does. Exactly maxPages requests are made, so the page after the last
// permitted one is not fetched.
TEST_F(ListerTest, PagesAreCapped) {
    int n = 0;
    script.fallback = [&n](const std::string&) {
        ++n;
        return ScriptedHub::Page{"[]", 200, "<" + ScriptedHub::url("", "cursor=" + std::to_string(n)) + ">; rel=\"next\""};
    };
    EXPECT_THROW(list(), HFTreeLister::InvalidListing);
    EXPECT_EQ(script.asked.size(), HFTreeLister::maxPages);
}

TEST_F(ListerTest, EntriesAreCapped) {
    std::string body = "[";
    // The loop includes maxEntries itself and so writes one entry too many. Their type "x" would
    // be ignored as a file or folder, which shows that ignored entries count towards the cap as
    // well.
    for (std::size_t i = 0; i <= HFTreeLister::maxEntries; ++i) body += (i ? ",{" : "{") + std::string(R"("type":"x","path":"p"})");
    body += "]";
    script.pages[ScriptedHub::url("")] = {body};
    EXPECT_THROW(list(), HFTreeLister::InvalidListing);
}

// The links differ from the listing in host, in repository and in scheme. Each is rejected before
// it is requested, so one request remains; the record is cleared on each round to keep that count
// meaningful.
TEST_F(ListerTest, NextPageMustStayOnTheListing) {
    for (const std::string& next : {"http://127.0.0.2:9/api/models/" + kListerRepo + "/tree/main?cursor=1",
                                   std::string("http://127.0.0.1:9/api/models/Vuzudarad/other/tree/main?cursor=1"),
                                   "https://127.0.0.1:9/api/models/" + kListerRepo + "/tree/main?cursor=1"}) {
        script.pages.clear();
        script.asked.clear();
        script.pages[ScriptedHub::url("")] = {array({file("p1.bin")}), 200, "<" + next + ">; rel=\"next\""};
        EXPECT_THROW(list(), HFTreeLister::InvalidListing) << next;
        EXPECT_EQ(script.asked.size(), 1u);
    }
}

// ---- The standard fetch, against the fake hub ------------------------------

struct ListerHubTest : HubTest {};

TEST_F(ListerHubTest, ListsThroughTheHubWithPagination) {
    // Small enough to split both folders: the root has four entries, counting d as one, and d has
    // three.
    hub.setPageSize(2);
    for (const char* p : {"a.bin", "b.bin", "c.bin", "d/e.bin", "d/f.bin", "d/g.bin"}) hub.addFile(kListerRepo, p, "content");
    auto files = HFTreeLister::listTree(kListerRepo, "main", "", [](const std::string&, bool) { return true; },
                                        HFTreeLister::fetch(HFClient::session()));
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d/e.bin", "d/f.bin", "d/g.bin"}));
    for (const auto& f : files) EXPECT_EQ(f.size, 7);
    auto asked = hub.requestsMatching("/tree/");
    EXPECT_EQ(asked.size(), 4u);  // root: 2 pages (a b, c d), d: 2 pages
    EXPECT_EQ(asked[0].path, "/api/models/" + kListerRepo + "/tree/main");
    EXPECT_EQ(asked[0].query, "");
}

// The body opens an array and never finishes it, so only the size limit can end the transfer. The
// error must carry both the URL and the limit, and the single request at the end shows that the
// failure is not retried.
TEST_F(ListerHubTest, AnEndlessListingPageEndsAtTheListingCap) {
    hub.addFile(kListerRepo, "a.bin", "x");
    hub.addFault("/tree/main", FakeHub::Fault::endlessBody("[{\"type\":\"file\",\"path\":\"a.bin\",\"size\":1},"));
    const std::string url = hub.baseURL() + "/api/models/" + kListerRepo + "/tree/main";
    try {
        HFTreeLister::listTree(kListerRepo, "main", "", [](const std::string&, bool) { return true; },
                               HFTreeLister::fetch(HFClient::session()));
        FAIL() << "an endless page was listed";
    } catch (const platform::net::UrlError& e) {
        EXPECT_EQ(e.code(), platform::net::UrlError::Code::dataLengthExceedsMaximum);
        EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(platform::net::HttpSession::listingBodyLimit)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(hub.requestsMatching("/tree/").size(), 1u);
}

// The refusal happens before anything is sent, and the operation text holds just the path, without
// scheme or host.
TEST_F(ListerHubTest, OfflineNamesTheListingPathAndSendsNothing) {
    hub.addFile(kListerRepo, "a.bin", "x");
    HFClient::setOfflineMode(true);
    try {
        HFTreeLister::listTree(kListerRepo, "main", "", [](const std::string&, bool) { return true; },
                               HFTreeLister::fetch(HFClient::session()));
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "listTree(/api/models/" + kListerRepo + "/tree/main)");
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ListerHubTest, TokenGoesToTheHubOnly) {
    hub.addFile(kListerRepo, "a.bin", "x");
    // One fetch function serves both listings. The token is set after it was created and still
    // appears on the second request, so the token has to be looked up for each request, not stored
    // when the function is made.
    auto fetch = HFTreeLister::fetch(HFClient::session());
    auto all = [](const std::string&, bool) { return true; };
    HFTreeLister::listTree(kListerRepo, "main", "", all, fetch);
    EXPECT_FALSE(hub.requests().back().header("Authorization"));
    env.set("HF_TOKEN", "secret-token");
    HFTreeLister::listTree(kListerRepo, "main", "", all, fetch);
    EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer secret-token");
}
