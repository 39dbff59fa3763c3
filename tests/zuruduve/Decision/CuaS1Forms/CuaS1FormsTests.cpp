// The option classifier: byte encoding, the output checks and probabilities,
// the interface check, local loading with package staging, and the hub.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CuaS1FormsTestModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsInput.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsManager.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsOutput.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsPackage.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::CuaS1FormsModelWriter;
namespace fs = std::filesystem;

namespace {

// Runs f and hands back the CuaS1FormsError it raised, so tests can compare errors by value,
// detail included.
CuaS1FormsError error(const std::function<void()>& f) { return testsupport::caught<CuaS1FormsError>(f); }

// Pads a short list with zeros to the 32 option slots the model's outputs have, so slots({1, 2})
// is 1, 2 and thirty zeros, and slots({}) is all zeros.
std::vector<float> slots(std::vector<float> head) {
    head.resize(32, 0.0f);
    return head;
}

ml::MLFeatureDescription array(const std::string& name, ml::MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    ml::MLFeatureDescription d;
    d.name = name;
    d.multiArrayConstraint = ml::MLMultiArrayConstraint{};
    d.multiArrayConstraint->dataType = type;
    d.multiArrayConstraint->shape = std::move(shape);
    return d;
}

// An interface that validateModel accepts, which the cases then spoil one feature at a time. They
// address features by position, for example inputs[0] for option_mask and outputs[1] for logits,
// so the order here must not change without them.
ml::MLModelDescription goodDescription() {
    using T = ml::MLMultiArrayDataType;
    ml::MLModelDescription d;
    d.inputs = {array("option_mask", T::Int32, {1, 32}), array("context_ids", T::Int32, {1, 224}),
                array("option_ids", T::Int32, {1, 32, 96})};
    // The third output is there on purpose: additional outputs are tolerated, whereas an
    // additional input is refused.
    d.outputs = {array("probabilities", T::Float32, {1, 32}), array("logits", T::Float32, {1, 32}),
                 array("extra", T::Float16, {7})};
    return d;
}

}  // namespace

TEST(CuaS1FormsInputTest, BytesPlusOneWithPadding) {
    const CuaS1FormsInput input("a", {"yes", "no"});
    std::vector<std::int32_t> context(224, 0);
    // 'a' is byte 97 and is stored as 98; adding one keeps 0 free to mean padding.
    context[0] = 98;
    EXPECT_EQ(input.contextIds, context);
    std::vector<std::int32_t> options(32 * 96, 0);
    // The options lie row after row in one flat array, 96 ids to a row, so option k begins at 96 *
    // k. "yes" fills 0 to 2 with 122, 102, 116, and "no" starts at 96 with 111, 112.
    options[0] = 122, options[1] = 102, options[2] = 116, options[96] = 111, options[97] = 112;
    EXPECT_EQ(input.optionIds, options);
    std::vector<std::int32_t> mask(32, 0);
    // The mask marks the slots that hold an option, here the first two of 32.
    mask[0] = mask[1] = 1;
    EXPECT_EQ(input.optionMask, mask);
    EXPECT_FALSE(input.contextWasTruncated);
    EXPECT_TRUE(input.truncatedOptionIndices.empty());
    // Bytes above 127 stay unsigned: 255 + 1.
    EXPECT_EQ(CuaS1FormsInput("\xFF", {"x", "y"}).contextIds[0], 256);
}

TEST(CuaS1FormsInputTest, CutsOnBytes) {
    // Exactly 224 bytes still fit; the flag is set from byte 225 on.
    EXPECT_FALSE(CuaS1FormsInput(std::string(224, 'a'), {"x", "y"}).contextWasTruncated);
    const CuaS1FormsInput cut(std::string(225, 'a'), {"x", "y"});
    EXPECT_TRUE(cut.contextWasTruncated);
    EXPECT_EQ(cut.contextIds.back(), 98);
    // A two-byte character straddling byte 224 is cut in the middle.
    const CuaS1FormsInput split(std::string(223, 'a') + "\xC3\xA9", {"x", "y"});
    EXPECT_TRUE(split.contextWasTruncated);
    // 223 letters and a two-byte character make 225 bytes. The lead byte 0xC3 takes the last
    // place, index 223, and its second byte is dropped, with no attempt to back up to a whole
    // character.
    EXPECT_EQ(split.contextIds[223], 0xC3 + 1);
    // Lengths of 96, 97, 1 and 200 against a limit of 96: options 1 and 3 are cut, and their
    // indices are reported in rising order.
    const CuaS1FormsInput options(" ", {std::string(96, 'b'), std::string(97, 'b'), "c", std::string(200, 'd')});
    EXPECT_EQ(options.truncatedOptionIndices, (std::vector<int>{1, 3}));
    // The last place of row 1 holds a 'b' (98 + 1), and row 2 begins with 'c' (99 + 1) followed by
    // padding, so the byte cut from option 1 did not spill into the next row.
    EXPECT_EQ(options.optionIds[96 + 95], 99);
    EXPECT_EQ(options.optionIds[2 * 96], 100);
    EXPECT_EQ(options.optionIds[2 * 96 + 1], 0);
}

TEST(CuaS1FormsInputTest, ChecksInOrderWithTheirTexts) {
    // Two faults at once, an empty context and 40 options. The context is checked first, so that
    // is the error reported.
    const auto e1 = error([] { CuaS1FormsInput("", std::vector<std::string>(40, "x")); });
    EXPECT_EQ(e1, CuaS1FormsError::emptyContext());
    EXPECT_STREQ(e1.what(), "DIR-I1-ZIVUZ requires a nonempty context.");
    const auto e2 = error([] { CuaS1FormsInput("c", {"x"}); });
    EXPECT_EQ(e2, CuaS1FormsError::invalidOptionCount(1));
    EXPECT_STREQ(e2.what(), "DIR-I1-ZIVUZ requires 2\u201332 options; received 1.");
    EXPECT_STREQ(error([] { CuaS1FormsInput("c", std::vector<std::string>(33, "x")); }).what(),
                 "DIR-I1-ZIVUZ requires 2\u201332 options; received 33.");
    // Options 1 and 2 are both empty; the lowest index is reported, counting from zero.
    const auto e3 = error([] { CuaS1FormsInput("c", {"x", "", ""}); });
    EXPECT_EQ(e3, CuaS1FormsError::emptyOption(1));
    EXPECT_NE(e3, CuaS1FormsError::emptyOption(2));
    EXPECT_STREQ(e3.what(), "DIR-I1-ZIVUZ option 1 is empty.");
    EXPECT_STREQ(CuaS1FormsError::invalidModel("m").what(), "Invalid DIR-I1-ZIVUZ model: m");
    EXPECT_STREQ(CuaS1FormsError::invalidOutput("o").what(), "Invalid DIR-I1-ZIVUZ output: o");
    // The same detail under a different kind is a different error, so equality covers both.
    EXPECT_NE(CuaS1FormsError::invalidModel("m"), CuaS1FormsError::invalidOutput("m"));
}

TEST(CuaS1FormsOutputTest, SoftmaxInDoubleWithTheLowestIndexOnTies) {
    // Three options are in play, so the 50 in slot 3 is padding and must not take part. Over 2, 2,
    // 1 the softmax gives 1 / (2 + e^-1) = 0.4223 twice and 0.1554, and the tie goes to index 0.
    // The model's own probabilities peak at index 1, which shows that the choice is made from the
    // logits.
    const CuaS1FormsOutput out(slots({2, 2, 1, 50}), slots({0.2f, 0.5f, 0.3f}), 3);
    EXPECT_EQ(out.selectedIndex, 0);
    ASSERT_EQ(out.probabilities.size(), 3u);
    EXPECT_NEAR(out.probabilities[0], 0.4223, 1e-4);
    EXPECT_NEAR(out.probabilities[1], 0.4223, 1e-4);
    EXPECT_NEAR(out.probabilities[2], 0.1554, 1e-4);
    // Both returned lists are cut to the option count, and the model's probabilities are passed on
    // unchanged beside the computed ones.
    EXPECT_EQ(out.logits, (std::vector<float>{2, 2, 1}));
    EXPECT_EQ(out.rawProbabilities, (std::vector<float>{0.2f, 0.5f, 0.3f}));
    // The tie is between 1 and 2, so the lower of the tied indices wins, not simply index 0. The
    // all-zero probabilities are accepted too: they are not required to add up to one.
    EXPECT_EQ(CuaS1FormsOutput(slots({1, 3, 3}), slots({}), 3).selectedIndex, 1);
    // Large logits do not overflow.
    EXPECT_EQ(CuaS1FormsOutput(slots({1e30f, 0}), slots({}), 2).probabilities, (std::vector<float>{1, 0}));
    // Negative zero counts as zero at a padding slot.
    EXPECT_NO_THROW(CuaS1FormsOutput(slots({1, 2}), slots({0.5f, 0.5f, -0.0f}), 2));
}

TEST(CuaS1FormsOutputTest, ChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> logits, probabilities;
        int count;
        std::string detail;
    };
    // Checks run in the order size, finite, range, padding, and several rows carry two faults to
    // fix that order. A NaN logit with a probability of 1.5 reports the nonfinite value, and 1.5
    // in padding slot 3 reports the range and not the padding. Finiteness covers the padding slots
    // as well: with two options an infinity in slot 3 still fails. Padding has no tolerance, so
    // 1e-7 is refused, and the row with slot 31 makes sure the scan reaches the end.
    const std::vector<Case> cases = {
        {slots({}), slots({}), 1, "Unexpected output size"},
        {slots({}), slots({}), 33, "Unexpected output size"},
        {std::vector<float>(31, 0), slots({}), 2, "Unexpected output size"},
        {slots({}), std::vector<float>(33, 0), 2, "Unexpected output size"},
        {slots({nan}), slots({1.5f}), 2, "Model outputs contain a nonfinite value"},
        {slots({0, 0, 0, inf}), slots({}), 2, "Model outputs contain a nonfinite value"},
        {slots({}), slots({0, 0, 0, nan}), 2, "Model outputs contain a nonfinite value"},
        {slots({}), slots({0, 0, 0, 1.5f}), 3, "Probabilities must be between zero and one"},
        {slots({}), slots({-0.1f}), 3, "Probabilities must be between zero and one"},
        {slots({}), slots({0.2f, 0.5f, 0.3f, 1e-7f}), 3, "Padded options received probability mass"},
        {slots({}), [] { auto p = slots({0.2f, 0.5f, 0.3f}); p[31] = 0.1f; return p; }(), 3,
         "Padded options received probability mass"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error([&] { CuaS1FormsOutput(c.logits, c.probabilities, c.count); }),
                  CuaS1FormsError::invalidOutput(c.detail))
            << c.detail;
}

TEST(CuaS1FormsModelTest, InterfaceCheck) {
    using T = ml::MLMultiArrayDataType;
    EXPECT_NO_THROW(CuaS1FormsManager::validateModel(goodDescription()));
    struct Case {
        std::function<void(ml::MLModelDescription&)> change;
        std::string detail;
    };
    // Inputs must be exactly the three names, so one more, one fewer, a renamed one and a repeated
    // one all fail alike. Types and shapes must match exactly too: {32} does not stand in for {1,
    // 32}. A missing output has no message of its own and is reported as a wrong shape or type
    // under its name.
    const std::vector<Case> cases = {
        {[](auto& d) { d.inputs.push_back(array("temperature", T::Float32, {1})); }, "Unexpected input names"},
        {[](auto& d) { d.inputs.pop_back(); }, "Unexpected input names"},
        {[](auto& d) { d.inputs[0].name = "mask"; }, "Unexpected input names"},
        {[](auto& d) { d.inputs.push_back(d.inputs[0]); }, "Unexpected input names"},
        {[](auto& d) { d.inputs[0].multiArrayConstraint->dataType = T::Int8; }, "Unexpected shape or type for option_mask"},
        {[](auto& d) { d.inputs[1].multiArrayConstraint->shape = {1, 225}; }, "Unexpected shape or type for context_ids"},
        {[](auto& d) { d.inputs[2].multiArrayConstraint.reset(); }, "Unexpected shape or type for option_ids"},
        {[](auto& d) { d.outputs[1].multiArrayConstraint->shape = {32}; }, "Unexpected shape or type for logits"},
        {[](auto& d) { d.outputs[1].multiArrayConstraint->dataType = T::Float16; }, "Unexpected shape or type for logits"},
        {[](auto& d) { d.outputs.erase(d.outputs.begin()); }, "Unexpected shape or type for probabilities"},
    };
    for (const auto& c : cases) {
        // Each case spoils a fresh description, so faults do not pile up from one to the next.
        auto d = goodDescription();
        c.change(d);
        EXPECT_EQ(error([&] { CuaS1FormsManager::validateModel(d); }), CuaS1FormsError::invalidModel(c.detail)) << c.detail;
    }
}

TEST(CuaS1FormsModelTest, OutputsMustBeFloat32Of32) {
    // Without an array the provider stays empty, which stands for a model that returned no logits
    // at all.
    const auto check = [](std::optional<ml::MLMultiArray> a) {
        ml::MLDictionaryFeatureProvider p;
        if (a) p = ml::MLDictionaryFeatureProvider({{"logits", *a}});
        return error([&] { CuaS1FormsManager::readOutput("logits", p); });
    };
    const auto expected = CuaS1FormsError::invalidOutput("logits must be float32 [1, 32]");
    EXPECT_EQ(check(std::nullopt), expected);
    EXPECT_EQ(check(ml::MLMultiArray({1, 32}, ml::MLMultiArrayDataType::Float16)), expected);
    EXPECT_EQ(check(ml::MLMultiArray({32}, ml::MLMultiArrayDataType::Float32)), expected);
    // This array also has 32 elements, as does the {32} above; the shape is compared, not the
    // element count.
    EXPECT_EQ(check(ml::MLMultiArray({1, 32, 1}, ml::MLMultiArrayDataType::Float32)), expected);
    ml::MLMultiArray good({1, 32}, ml::MLMultiArrayDataType::Float32);
    // Writes the last slot, so the read below fails if fewer than 32 values are copied out.
    good.setValue(31, 4.5);
    EXPECT_EQ(CuaS1FormsManager::readOutput("logits", ml::MLDictionaryFeatureProvider({{"logits", good}}))[31], 4.5f);
}

// Models go into dir, while TMPDIR points at a separate empty folder, so whatever staging or
// compiling leaves behind can be seen there. env is declared after temporary because it is
// initialized from that folder's path.
struct CuaS1FormsLocalTest : ::testing::Test {
    testsupport::TempDirectory dir{"cua-models"};
    testsupport::TempDirectory temporary{"cua-tmp"};
    testsupport::ScopedEnvironment env{"TMPDIR", temporary.path().string()};

    bool temporaryIsEmpty() const { return fs::is_empty(temporary.path()); }
    std::vector<std::string> tree(const fs::path& root) const { return hubtest::HubTest::tree(root); }
};

TEST_F(CuaS1FormsLocalTest, ScoresOptions) {
    const auto model = CuaS1FormsModelWriter().write(dir.path());
    const auto manager = CuaS1FormsManager::loadFrom(model.string());
    // The tiny model gives "c" a logit of 2 and "b" a logit of 1, so the two equal options tie and
    // the first is chosen.
    const auto result = manager.score("a", {"c", "c", "b"});
    EXPECT_EQ(result.selectedIndex, 0);
    EXPECT_EQ(result.selectedOption, "c");
    EXPECT_EQ(result.logits, (std::vector<float>{2, 2, 1}));
    ASSERT_EQ(result.probabilities.size(), 3u);
    EXPECT_NEAR(result.probabilities[2], 0.1554, 1e-4);
    ASSERT_EQ(result.rawProbabilities.size(), 3u);
    EXPECT_NEAR(result.rawProbabilities[0], 0.4223, 1e-4);
    const std::string longOption(100, 'z');
    // 300 bytes of context exceed 224 and 100 bytes of option exceed 96, so both flags are raised.
    // The selected option still comes back as the caller's full text and not as the 96 bytes the
    // model saw.
    const auto second = manager.score(std::string(300, 'a'), {"b", longOption});
    EXPECT_EQ(second.selectedOption, longOption);
    EXPECT_TRUE(second.contextWasTruncated);
    EXPECT_EQ(second.truncatedOptionIndices, std::vector<int>{1});
    EXPECT_EQ(error([&] { manager.score("", {"a", "b"}); }), CuaS1FormsError::emptyContext());
    // A "file://" URL names the same model.
    EXPECT_NO_THROW(CuaS1FormsManager::loadFrom("file://" + model.string()));

    // Cancellation comes before anything else.
    platform::system::CancellationToken token;
    token.cancel();
    // The scope holds to the end of the test, so this check comes last. The arguments below are
    // invalid as well, yet cancellation is what gets reported.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(manager.score("", {}), CancellationError);
}

TEST_F(CuaS1FormsLocalTest, MalformedModelsAndOutputs) {
    CuaS1FormsModelWriter extra;
    // This model and the next two have a wrong interface, so loadFrom itself refuses them before
    // anything is scored.
    extra.extraInput = true;
    EXPECT_EQ(error([&] { CuaS1FormsManager::loadFrom(extra.write(dir / "extra").string()); }),
              CuaS1FormsError::invalidModel("Unexpected input names"));
    CuaS1FormsModelWriter narrow;
    narrow.logitsWidth = 16;
    EXPECT_EQ(error([&] { CuaS1FormsManager::loadFrom(narrow.write(dir / "narrow").string()); }),
              CuaS1FormsError::invalidModel("Unexpected shape or type for logits"));
    CuaS1FormsModelWriter int8Mask;
    int8Mask.maskInt8 = true;
    EXPECT_EQ(error([&] { CuaS1FormsManager::loadFrom(int8Mask.write(dir / "int8").string()); }),
              CuaS1FormsError::invalidModel("Unexpected shape or type for option_mask"));
    CuaS1FormsModelWriter leaky;
    // The interface of this model is correct, so it loads. Its softmax runs over all 32 slots and
    // gives the 30 empty ones a share, which shows up first in the output check when scoring.
    leaky.unmaskedSoftmax = true;
    const auto manager = CuaS1FormsManager::loadFrom(leaky.write(dir / "leaky").string());
    EXPECT_EQ(error([&] { manager.score("a", {"b", "c"}); }),
              CuaS1FormsError::invalidOutput("Padded options received probability mass"));
}

TEST_F(CuaS1FormsLocalTest, LocationsMustBeLocalModels) {
    // Returns just the detail text, since these cases differ in that alone.
    const auto invalid = [](const std::string& location) {
        return error([&] { CuaS1FormsManager::loadFrom(location); }).detail();
    };
    EXPECT_EQ(invalid("https://example.com/m.mlmodelc"), "A local file URL is required");
    EXPECT_EQ(invalid("s3://bucket/m.mlpackage"), "A local file URL is required");
    EXPECT_EQ(invalid((dir / "m.mlmodel").string()), "Expected a .mlpackage or .mlmodelc URL");
    // The extension is compared with its case, so an upper-case .MLPACKAGE is refused like an
    // unknown one.
    EXPECT_EQ(invalid((dir / "M.MLPACKAGE").string()), "Expected a .mlpackage or .mlmodelc URL");
    EXPECT_EQ(invalid("file://" + (dir / "m").string()), "Expected a .mlpackage or .mlmodelc URL");
    // The location is well formed here, so it passes the checks above and fails later, when the
    // model is opened; the kind of error is left open.
    EXPECT_ANY_THROW(CuaS1FormsManager::loadFrom((dir / "missing.mlmodelc").string()));
}

TEST_F(CuaS1FormsLocalTest, PackagesCompileWithoutLeavingCopies) {
    const auto package = CuaS1FormsModelWriter().writePackage(dir.path());
    const auto before = tree(dir.path());
    // The second round would show whether the first one left something behind that changes the
    // outcome.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(CuaS1FormsManager::loadFrom(package.string()).score("a", {"b", "c"}).selectedIndex, 1);
        EXPECT_TRUE(temporaryIsEmpty());
        EXPECT_EQ(tree(dir.path()), before);
    }
    // Without links the package is used where it is.
    const auto prepared = CuaS1FormsPackage::prepare(package);
    // Compared with the canonical path, because the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(prepared.url, fs::canonical(package));
    // No temporary folder means that the package is used in place and there is nothing to clean
    // up.
    EXPECT_FALSE(prepared.temporaryDirectory);
}

TEST_F(CuaS1FormsLocalTest, LinksInsideThePackageAreResolvedInAStagingCopy) {
    const auto package = CuaS1FormsModelWriter().writePackage(dir.path());
    const fs::path data = package / "Data" / "com.apple.CoreML";
    // Replaces the model file by a link to its renamed self and adds a link to the whole Data
    // folder, so both a file link and a folder link have to be followed.
    fs::rename(data / "model.mlmodel", data / "real.mlmodel");
    fs::create_symlink("real.mlmodel", data / "model.mlmodel");
    fs::create_directory_symlink("Data", package / "Alias");
    const auto prepared = CuaS1FormsPackage::prepare(package);
    ASSERT_TRUE(prepared.temporaryDirectory);
    // Asks the file system whether the two are the same folder, as the same place may be spelled
    // in two ways.
    EXPECT_TRUE(fs::equivalent(prepared.temporaryDirectory->parent_path(), temporary.path()));
    // The staging folder is open to its owner and to nobody else.
    EXPECT_EQ((fs::status(*prepared.temporaryDirectory).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(prepared.url, *prepared.temporaryDirectory / package.filename());
    EXPECT_FALSE(fs::is_symlink(prepared.url / "Data" / "com.apple.CoreML" / "model.mlmodel"));
    // Following Alias yields a full second copy of Data, with real.mlmodel as an ordinary file in
    // it.
    EXPECT_TRUE(fs::is_regular_file(prepared.url / "Alias" / "com.apple.CoreML" / "real.mlmodel"));
    // Whoever calls prepare has to call cleanup when done with the copy; loadFrom does so itself,
    // as the last two lines of this test show.
    prepared.cleanup();
    EXPECT_TRUE(temporaryIsEmpty());
    EXPECT_TRUE(fs::is_symlink(data / "model.mlmodel"));

    EXPECT_EQ(CuaS1FormsManager::loadFrom(package.string()).score("a", {"c", "b"}).selectedIndex, 0);
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(CuaS1FormsLocalTest, FileLinksIntoABlobFolderOutsideThePackageAreCopied) {
    // The hub's own caches: the snapshot's files are links into a blob folder beside it.
    const auto package = CuaS1FormsModelWriter().writePackage(dir / "snapshot");
    const fs::path blobs = dir / "blobs";
    fs::create_directories(blobs);
    std::vector<fs::path> files;
    // The paths are gathered before anything is moved, so the folder does not change under the
    // iterator.
    for (const auto& entry : fs::recursive_directory_iterator(package))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    int n = 0;
    for (const auto& file : files) {
        const fs::path blob = blobs / ("blob" + std::to_string(n++));
        fs::rename(file, blob);
        fs::create_symlink(blob, file);
    }
    const auto prepared = CuaS1FormsPackage::prepare(package);
    ASSERT_TRUE(prepared.temporaryDirectory);
    for (const auto& file : files) {
        // Worked out on the path text alone: fs::relative would resolve the links first and lead
        // to the blob folder instead of a place in the package.
        const fs::path copied = prepared.url / file.lexically_relative(package);
        // symlink_status does not follow links, so a link carried over into the copy would fail
        // here even if its target were a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied))) << copied;
        EXPECT_EQ(testsupport::readFile(copied), testsupport::readFile(file)) << copied;
    }
    prepared.cleanup();
    EXPECT_TRUE(temporaryIsEmpty());
    EXPECT_EQ(CuaS1FormsManager::loadFrom(package.string()).score("a", {"b", "c"}).selectedIndex, 1);
    EXPECT_TRUE(temporaryIsEmpty());
    // The blobs and links stay as they were.
    for (const auto& file : files) EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(CuaS1FormsLocalTest, LinksThatLoopOrLeaveAreRefused) {
    struct Case {
        std::string name;
        // Adds one forbidden entry to a freshly written package.
        std::function<void(const fs::path&)> plant;
        std::string detail;
    };
    // A link may leave the package for a regular file, as the blob test shows, but not for a
    // folder, even an empty one. The fifo linked from outside is therefore refused for its type
    // and not for its place. The cycle is a link inside Data that leads back to the package root,
    // which a plain recursive copy would follow without end.
    const std::vector<Case> cases = {
        {"cycle", [](const fs::path& p) { fs::create_directory_symlink(p, p / "Data" / "self"); },
         "Package contains a symbolic-link cycle"},
        {"outside", [](const fs::path& p) { fs::create_directory_symlink("/", p / "Data" / "root"); },
         "Package contains a symbolic link that leaves the package"},
        {"outside-folder",
         [this](const fs::path& p) {
             fs::create_directories(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", p / "Data" / "away");
         },
         "Package contains a symbolic link that leaves the package"},
        {"outside-fifo",
         [this](const fs::path& p) {
             ASSERT_EQ(::mkfifo((dir / "outside-pipe").c_str(), 0600), 0);
             fs::create_symlink(dir / "outside-pipe", p / "link");
         },
         "Package contains an entry that is neither a file nor a folder"},
        {"fifo",
         [](const fs::path& p) {
             // Opening a fifo for reading waits for a writer, so a copy that did not look at the
             // type first would hang here.
             ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0);
             fs::create_symlink("pipe", p / "link");
         },
         "Package contains an entry that is neither a file nor a folder"},
    };
    for (const auto& c : cases) {
        const auto package = CuaS1FormsModelWriter().writePackage(dir / c.name);
        c.plant(package);
        EXPECT_EQ(error([&] { CuaS1FormsManager::loadFrom(package.string()); }), CuaS1FormsError::invalidModel(c.detail))
            << c.name;
        // The refusal must also remove whatever had been staged by then.
        EXPECT_TRUE(temporaryIsEmpty()) << c.name;
    }
}

TEST_F(CuaS1FormsLocalTest, LinksThatMultiplyACopyAreRefusedAtItsBound) {
    // Each level holds two links to the level below: 2^13 paths reach the
    // bottom of a package of a few kilobytes.
    const auto package = CuaS1FormsModelWriter().writePackage(dir / "levels");
    const fs::path levels = package / "Data" / "levels";
    testsupport::writeFile(levels / "l0" / "leaf", "x");
    // Each link leads one level down, so there is no cycle to detect and no link leaves the
    // package; the entry bound alone can stop this. Level i unfolds to 2^i copies of the leaf,
    // 8192 for l13, and because the levels are copied side by side the total is 16383 leaves.
    for (int i = 1; i <= 13; ++i) {
        const fs::path level = levels / ("l" + std::to_string(i));
        fs::create_directories(level);
        // A relative target is resolved from the folder that holds the link, so "../l0" in
        // levels/l1 means levels/l0.
        for (const char* name : {"a", "b"}) fs::create_directory_symlink("../l" + std::to_string(i - 1), level / name);
    }
    EXPECT_EQ(error([&] { CuaS1FormsPackage::prepare(package); }),
              CuaS1FormsError::invalidModel("Package copy would hold more than " +
                                            std::to_string(CuaS1FormsPackage::maximumCopiedEntries) + " entries"));
    EXPECT_TRUE(temporaryIsEmpty());
}

// ---- Through the hub -----------------------------------------------------------------

struct CuaS1FormsHubTest : hubtest::HubTest {
    // Writes the model to a staging folder of its own and puts its files on the hub under the
    // classifier's repository path. The counter keeps a second call from mixing its files with
    // those of the first.
    void publish(const CuaS1FormsModelWriter& writer) {
        const fs::path staged = tmp / ("staged" + std::to_string(++published));
        writer.write(staged);
        publishFolder(Repo(Repo::cuaS1Forms).remotePath(), staged);
    }
    int published = 0;
};

TEST_F(CuaS1FormsHubTest, DownloadsAndScores) {
    publish(CuaS1FormsModelWriter());
    hubtest::ProgressLog progress;
    const auto manager = CuaS1FormsManager::load(models, ml::MLComputeUnits::cpuOnly, progress.handler());
    // The caller gives the parent folder; the repository's own folder is added below it.
    EXPECT_TRUE(fs::exists(models / "dir-i1-zivuz" / "dir_i1_zivuz_fp16_options32.mlmodelc" / "model.mil"));
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(manager.score("a", {"b", "d", "c"}).selectedOption, "d");
    // Set after the load, which was given its folder explicitly, so it affects the default folder
    // asked for next and nothing before it.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    EXPECT_EQ(CuaS1FormsManager::defaultCacheDirectory(), tmp / "data" / "Zuruduve" / "Models");
}

TEST_F(CuaS1FormsHubTest, AMismatchedModelIsNotFetchedAgain) {
    CuaS1FormsModelWriter extra;
    // The files arrive intact but describe the wrong inputs. Fetching them again would bring the
    // same model, so the error must come straight out, with no sign in the log of a first load
    // that failed.
    extra.extraInput = true;
    publish(extra);
    EXPECT_EQ(error([&] { CuaS1FormsManager::load(models); }), CuaS1FormsError::invalidModel("Unexpected input names"));
    EXPECT_FALSE(logs.contains("First load failed"));
}
