// A weights marker that is not a readable file: the cached folder counts as
// an earlier release's and goes.
#include <gtest/gtest.h>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Models.hpp"

namespace {

namespace fs = std::filesystem;
using zuruduve::Nemotron3Models;

// The cases put something different at this one path. A relative link target with this same name
// therefore points back at itself.
constexpr const char* kMarker = ".zuruduve-nemotron3-weights";

TEST(Nemotron3StaleMarkerTest, AMarkerThatIsNoReadableFileRemovesTheCache) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& repo, const fs::path& outside);
        bool kept;
    } cases[] = {
        {"current marker", [](const fs::path& r, const fs::path&) { testsupport::writeFile(r / kMarker, "ga-2026-09-23\n"); }, true},
        {"link to a current marker",
         [](const fs::path& r, const fs::path& o) {
             testsupport::writeFile(o / "marker", "ga-2026-09-23\n");
             fs::create_symlink(o / "marker", r / kMarker);
         },
         true},
        {"folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r / kMarker); }, false},
        {"link to a folder", [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / kMarker); }, false},
        {"link to itself", [](const fs::path& r, const fs::path&) { fs::create_symlink(kMarker, r / kMarker); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDirectory root, outside;
        const fs::path repo = root / "nemotron-3-diarization-coreml";
        // This write has to come before make, which creates links and folders directly inside repo
        // and needs that folder to exist. The file is also the probe: if it is gone afterwards,
        // the cache was cleared.
        testsupport::writeFile(repo / "stray.bin", "x");
        c.make(repo, outside.path());
        // A link to itself cannot be resolved, and the standard filesystem status calls without an
        // error_code report that by throwing; such an error must not leave the function.
        EXPECT_NO_THROW(Nemotron3Models::discardStaleCache(repo));
        EXPECT_EQ(fs::exists(repo / "stray.bin"), c.kept);
        EXPECT_TRUE(fs::is_directory(outside.path()));  // a link's target is never touched
    }
}

}  // namespace
