// The README's list of supported ops per opset is generated from the op
// registry; this test fails when the two drift apart. Run it with
// ZURUDUVE_WRITE_README=1 to rewrite that section from the registry.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/ml/ops/OpRegistry.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

namespace fs = std::filesystem;

namespace {

// Both markers are search keys as well as output. They must match the README byte for byte, so
// changing one here means changing it there by hand before the section can be found again.
const char* const kBegin = "<!-- op set: generated from the op registry by tests/platform/ml/OpSetReadmeTests.cpp -->";
const char* const kEnd = "<!-- end of op set -->";

// Appends `items` to `out` as a comma-separated run wrapped at 80 columns.
void wrapped(std::string& out, std::size_t& column, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string word = "`" + items[i] + "`" + (i + 1 < items.size() ? "," : "");
        if (column + 1 + word.size() > 80) {
            // The break adds one space and the next word brings its own, so continuation lines are
            // indented by two. The column is passed by reference, which lets a second list carry
            // on where the first stopped.
            out += "\n ";
            column = 1;
        }
        out += " " + word;
        column += 1 + word.size();
    }
}

std::string opSetSection() {
    const auto& registry = ml::ops::OpRegistry::shared();
    const auto names = registry.names();
    // These four get a line even if no op starts at them. The loop adds other opsets up to 40 at
    // which some definition begins.
    std::set<int> opsets = {15, 16, 17, 18};
    for (const auto& n : names)
        for (int k = 1; k <= 40; ++k)
            if (const auto* d = registry.find(n, k); d && d->sinceOpset == k) opsets.insert(k);
    std::string out = std::string(kBegin) + "\n\n";
    out += "An op stays available in later opsets until one redefines it (`const` is\n"
           "handled by the loader itself).\n\n";
    for (int k : opsets) {
        std::vector<std::string> added, redefined;
        std::size_t available = 0;
        for (const auto& n : names) {
            // The lookup gives the definition in force at k. An op whose definitions start at 15
            // and 17 is new under 15, only counted under 16, and redefined under 17, because a
            // lookup at 16 already finds it.
            const auto* d = registry.find(n, k);
            if (!d) continue;
            ++available;
            if (d->sinceOpset != k) continue;
            (registry.find(n, k - 1) ? redefined : added).push_back(n);
        }
        std::string line = "- `ios" + std::to_string(k) + "`, " + std::to_string(available) + " ops";
        std::size_t column = line.size();
        if (!added.empty()) {
            line += "; new:";
            column += 5;
            wrapped(line, column, added);
        }
        if (!redefined.empty()) {
            line += "; redefined:";
            column += 12;
            wrapped(line, column, redefined);
        }
        out += line + "\n";
    }
    return out + "\n" + kEnd;
}

}  // namespace

TEST(OpSetReadme, ListsTheRegistrysOpsPerOpset) {
    const fs::path readme = fs::path(ZURUDUVE_SOURCE_DIR) / "README.md";
    std::ifstream in(readme);
    ASSERT_TRUE(in) << readme;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const auto begin = text.find(kBegin), end = text.find(kEnd);
    // These must be fatal assertions: going on with npos would make substr throw instead of giving
    // this message.
    ASSERT_NE(begin, std::string::npos) << "README.md has no generated op set section";
    ASSERT_NE(end, std::string::npos);
    const std::string want = opSetSection();
    // The slice includes both markers because opSetSection() writes both.
    const std::string have = text.substr(begin, end + std::string(kEnd).size() - begin);
    // Only the variable's presence is tested, so an empty value also turns rewriting on. Text
    // outside the markers is kept.
    if (have != want && std::getenv("ZURUDUVE_WRITE_README")) {
        text.replace(begin, have.size(), want);
        std::ofstream(readme, std::ios::trunc) << text;
        return;
    }
    EXPECT_EQ(have, want) << "README.md's op set is out of date; rerun this test with ZURUDUVE_WRITE_README=1";
}

TEST(OpSetReadme, ImageOnlyAndUnknownOpsFailAtLoadNamingOpAndOpset) {
    for (const char* op : {"crop_resize", "resample", "affine", "non_maximum_suppression", "classify", "no_such_op"}) {
        optest::OneOp t("ios18");
        // The check is about loading, so x needs no values. The ops get none of their other
        // parameters either, and an error of another kind, such as one about a missing parameter,
        // would fail the test.
        t.in("x", "fp32", {1, 1, 2, 2}, {});
        optest::expectError([&] { t.load(op, {{"fp32", {1, 1, 2, 2}}}); }, ml::MLModelError::Kind::unsupportedOperation,
                            {std::string("'") + op + "'", "ios18"});
    }
}
