// Model packages: compiled once beside the package from the protobuf
// specification, loaded from the compiled folder; non-program models and
// damaged packages fail clearly; the package reader survives every
// truncation and byte flip of a valid specification.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/package/MilWriter.hpp"
#include "platform/ml/package/ModelSpec.hpp"
#include "platform/ml/package/PackageCompiler.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using namespace testsupport::spec;
using optest::array;
using optest::expectValues;
namespace fs = std::filesystem;

namespace {

// Row o holds the four input weights of output o, the layout that expectedLinear reads as kW[o * 4
// + k].
const std::vector<float> kW = {1, 0, -1, 2, 0.5f, 0.5f, 0.5f, 0.5f, -1, -2, 0, 1};  // [3, 4]
const std::vector<float> kB = {0.5f, -1, 0};

// y = relu(linear(x, W, b)) over x [?, 4] (1 to 8 rows), W from the weight file.
std::string linearSpec(std::string* weights, int version = 8) {
    // The writer serves only to produce the weight file; the specification itself is put together
    // with the helpers below. The offset given to blobValue has to match where the writer placed
    // W, so another constant added before it would break the reference.
    testsupport::ModelWriter w;
    w.constant("W", "fp32", {3, 4}, kW);  // the only blob: offset 64
    *weights = w.weightFile();
    // The -1 leaves the row count open in the program's types. Its limits, 1 to 8, appear only in
    // the feature description built further down.
    const auto x = tensorType(kFloat32, {-1, 4}), h = tensorType(kFloat32, {-1, 3});
    const std::string body = block(
        {
            constOp("W", tensorType(kFloat32, {3, 4}), blobValue(kFloat32, {3, 4}, "@model_path/weights/weight.bin", 64)),
            constOp("b", tensorType(kFloat32, {3}), floatsValue({3}, kB)),
            op("linear", {{"x", "x"}, {"weight", "W"}, {"bias", "b"}}, {{"h", h}}),
            op("relu", {{"x", "h"}}, {{"y", h}}),
        },
        {"y"});
    // One range per dimension: the rows may vary, while {4, 4} pins the columns to the width of W.
    ArrayOptions flex;
    flex.ranges = {{1, 8}, {4, 4}};
    const std::string desc = description({arrayFeature("x", kArrayFloat32, {1, 4}, flex)}, {arrayFeature("y", kArrayFloat32, {})}, {},
                                         {{"com.github.apple.coremltools.version", "8.0"}});
    // The opset goes in as "CoreML7"; the reader test at the end expects it back from the decoder
    // as "ios17".
    return modelSpec(version, desc, program({{"main", function({{"x", x}}, "CoreML7", body)}}));
}

// Computes the same relu(W x + b) in plain loops, row by row. For the row {1, 2, 3, 4} the sums
// are 0.5 + 1 - 3 + 8 = 6.5, -1 + 5 = 4 and -1 - 4 + 4 = -1, which gives {6.5, 4, 0} once the
// negative one is cut to zero.
std::vector<float> expectedLinear(const std::vector<float>& x, std::size_t rows) {
    std::vector<float> y;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < 3; ++o) {
            float acc = kB[o];
            for (std::size_t k = 0; k < 4; ++k) acc += x[r * 4 + k] * kW[o * 4 + k];
            y.push_back(acc > 0 ? acc : 0);
        }
    return y;
}

// Runs f and returns the kind of the MLModelError it throws, copying the message to `what` if
// asked. Other exception types pass through and fail the test in gtest.
MLModelError::Kind failureOf(const std::function<void()>& f, std::string* what = nullptr) {
    try {
        f();
    } catch (const MLModelError& e) {
        if (what) *what = e.what();
        return e.kind();
    }
    // A missing error is recorded here without stopping the test. The value returned next only
    // satisfies the signature; no caller in this file expects predictionFailed, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << "no MLModelError";
    return MLModelError::Kind::predictionFailed;
}

}  // namespace

TEST(ModelPackages, CompileOnceBesideThePackageThenLoad) {
    testsupport::TempDirectory dir;
    std::string weights;
    const auto pkg = testsupport::writePackage(dir / "Joint.mlpackage", linearSpec(&weights), weights);
    const fs::path compiled = MLModel::compileModel(pkg);
    EXPECT_EQ(compiled, dir / "Joint.mlmodelc");
    EXPECT_TRUE(fs::is_regular_file(compiled / "model.mil"));
    EXPECT_TRUE(fs::is_regular_file(compiled / "weights" / "weight.bin"));
    const MLModel model = MLModel::load(compiled);
    const auto& in = model.modelDescription().inputs.at(0);
    EXPECT_EQ(in.name, "x");
    ASSERT_TRUE(in.multiArrayConstraint);
    EXPECT_EQ(in.multiArrayConstraint->shapeConstraintType, MLMultiArrayShapeConstraintType::range);
    EXPECT_EQ(model.modelDescription().metadata.at("author"), "Zuruduve tests");
    // Two rows, unlike the default shape of one, so the prediction really uses the flexible
    // dimension. The second row sums to -1.5, -0.25 and 1.5, so relu clips two of its outputs.
    const std::vector<float> x = {1, 2, 3, 4, -1, 0, 2, 0.5f};
    const auto y = *model.prediction(MLDictionaryFeatureProvider({{"x", array({2, 4}, x)}})).multiArray("y");
    expectValues(y, {2, 3}, expectedLinear(x, 2));
    // Rows outside the declared range are refused.
    EXPECT_EQ(failureOf([&] { model.prediction(MLDictionaryFeatureProvider({{"x", array({9, 4}, std::vector<float>(36, 1))}})); }),
              MLModelError::Kind::featureMismatch);

    // A second compile reuses the folder; a changed package is compiled again.
    testsupport::writeFile(compiled / "marker", "kept");
    EXPECT_EQ(MLModel::compileModel(pkg), compiled);
    // The marker is no product of the compiler, so it can still be here only if the folder was
    // left alone.
    EXPECT_TRUE(fs::exists(compiled / "marker"));
    // The two extra bytes make the specification differ from the one already compiled, yet it must
    // still compile. The weights are not rewritten, so the change in the specification alone has
    // to trigger the new compile.
    testsupport::writeFile(pkg / "Data" / "com.apple.CoreML" / "model.mlmodel", linearSpec(&weights) + std::string("\x08\x08", 2));
    EXPECT_EQ(MLModel::compileModel(pkg), compiled);
    // The marker's absence shows that the folder was replaced as a whole, not refreshed file by
    // file.
    EXPECT_FALSE(fs::exists(compiled / "marker"));
    EXPECT_TRUE(fs::is_regular_file(compiled / "model.mil"));
    // No partial folders are left behind.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos);
}

TEST(ModelPackages, NonProgramModelsFailClearly) {
    testsupport::TempDirectory dir;
    const std::string desc = description({arrayFeature("x", kArrayFloat32, {1})}, {arrayFeature("y", kArrayFloat32, {1})});
    const auto pkg = testsupport::writePackage(dir / "Old.mlpackage", modelSpec(4, desc, "", 500));
    std::string what;
    EXPECT_EQ(failureOf([&] { MLModel::compileModel(pkg); }, &what), MLModelError::Kind::unsupportedOperation);
    // The message has to name both the kind of model found and the kind that is supported, so that
    // a user can tell what to convert.
    EXPECT_NE(what.find("neuralNetwork"), std::string::npos);
    EXPECT_NE(what.find("ML Program"), std::string::npos);
    // The refusal must come without leaving an output folder beside the package.
    EXPECT_FALSE(fs::exists(dir / "Old.mlmodelc"));
}

TEST(ModelPackages, DamagedPackagesAreMalformed) {
    testsupport::TempDirectory dir;
    std::string weights;
    const std::string spec = linearSpec(&weights);
    // Truncated specification.
    const auto a = testsupport::writePackage(dir / "A.mlpackage", spec.substr(0, spec.size() / 2), weights);
    EXPECT_EQ(failureOf([&] { MLModel::compileModel(a); }), MLModelError::Kind::malformedModel);
    // Manifest pointing outside the package.
    const auto b = testsupport::writePackage(dir / "B.mlpackage", spec, weights);
    // The edits below search for exact text in the manifest that writePackage produced. If that
    // text changes, find returns npos and replace throws std::out_of_range, so the test fails
    // instead of running on an unedited manifest.
    std::string manifest = testsupport::readFile(b / "Manifest.json");
    const std::string from = "\"path\": \"com.apple.CoreML/model.mlmodel\"";
    // The model lies under Data, so from there two steps up leave B.mlpackage, and the path ends
    // in its neighbour A.mlpackage.
    manifest.replace(manifest.find(from), from.size(), "\"path\": \"../../A.mlpackage/Data/com.apple.CoreML/model.mlmodel\"");
    testsupport::writeFile(b / "Manifest.json", manifest);
    EXPECT_EQ(failureOf([&] { MLModel::compileModel(b); }), MLModelError::Kind::malformedModel);
    // A newer package format.
    const auto c = testsupport::writePackage(dir / "C.mlpackage", spec, weights);
    std::string m2 = testsupport::readFile(c / "Manifest.json");
    m2.replace(m2.find("1.0.0"), 5, "2.0.0");
    testsupport::writeFile(c / "Manifest.json", m2);
    EXPECT_EQ(failureOf([&] { MLModel::compileModel(c); }), MLModelError::Kind::malformedModel);
    // Missing weights: compiles, but loading reports the missing file.
    const auto d = testsupport::writePackage(dir / "D.mlpackage", spec);
    EXPECT_EQ(failureOf([&] { MLModel::load(MLModel::compileModel(d)); }), MLModelError::Kind::malformedModel);
    // A path with no package at all is reported as modelNotFound, distinct from a package that
    // exists but is damaged.
    EXPECT_EQ(failureOf([&] { MLModel::compileModel(dir / "Nope.mlpackage"); }), MLModelError::Kind::modelNotFound);
}

// In a child process without the superuser's rights (which no permission
// binds): compiles `package` and exits 0 for a malformedModel error that
// names the weights, 1 for another model error, 2 for anything else or none.
[[noreturn]] void compileUnprivilegedAndExit(const fs::path& package) {
    // The order matters: groups first, then the group id, then the user id, since after setuid the
    // process no longer has the right to change its groups. A run that is not root skips all
    // three. Status 3 keeps a failed drop apart from the compile results.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(3);
    try {
        MLModel::compileModel(package);
    } catch (const MLModelError& e) {
        const bool named = std::string(e.what()).find("weights") != std::string::npos;
        // Both conditions are needed for 0: an error of the right kind that does not mention the
        // weights still exits 1.
        std::exit(e.kind() == MLModelError::Kind::malformedModel && named ? 0 : 1);
    } catch (...) {
        std::exit(2);
    }
    // Reached when the compile succeeded, which is a failure here. The function is [[noreturn]],
    // so each path has to end in an exit.
    std::exit(2);
}

TEST(ModelPackages, AnUnreadableWeightsFolderIsAMalformedPackage) {
    // In this style gtest starts the test binary afresh for the child, which runs this test again
    // up to the EXPECT_EXIT. The child therefore does not inherit a fork of a process that may
    // already have threads, and it makes its own temporary directory and package.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDirectory dir;
    std::string weights;
    const auto pkg = testsupport::writePackage(dir / "Locked.mlpackage", linearSpec(&weights), weights);
    const fs::path folder = pkg / "Data" / "com.apple.CoreML" / "weights";
    ASSERT_TRUE(fs::is_directory(folder));
    // The package is readable and its folder writable by anyone, the weights by no one.
    fs::permissions(dir.path(), fs::perms::all);
    // Mode 0 removes the right to list or enter the folder even from its owner. Root would ignore
    // it, hence the drop of rights in the child.
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    EXPECT_EXIT(compileUnprivilegedAndExit(pkg), ::testing::ExitedWithCode(0), "");
    // Gives the owner access again, so that a run without root can look into the folder and remove
    // it.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir / "Locked.mlmodelc"));
}

TEST(ModelPackages, StatefulMultifunctionPackageSharesItsState) {
    testsupport::TempDirectory dir;
    const auto t = tensorType(kFloat16, {1, 3});
    // Both functions declare "acc" with this one state type, which lets a state made through one
    // be handed to the other.
    const auto st = stateType(t);
    // "step": acc += x, returns acc; "peek": returns acc * 2 without writing.
    const std::string step = function(
        {{"x", t}, {"acc", st}}, "CoreML8",
        block({op("read_state", {{"input", "acc"}}, {{"prev", t}}), op("add", {{"x", "prev"}, {"y", "x"}}, {{"total", t}}),
               op("write_state", {{"data", "total"}, {"input", "acc"}}, {})},
              {"total"}));
    // The constant is the half-precision 2.0 as two little-endian bytes. Its length is passed
    // explicitly because the first byte is zero and would otherwise end the string at once.
    const std::string peek = function(
        {{"acc", st}}, "CoreML8",
        block({constOp("two", tensorType(kFloat16, {}), bytesValue(kFloat16, {}, std::string("\x00\x40", 2))),
               op("read_state", {{"input", "acc"}}, {{"now", t}}), op("mul", {{"x", "now"}, {"y", "two"}}, {{"twice", t}})},
              {"twice"}));
    ArrayOptions state;
    state.state = true;
    const std::string stateFeature = arrayFeature("acc", kArrayFloat16, {1, 3}, state);
    // Each entry gives a function's name, inputs, outputs and states; the last argument names the
    // default function.
    const std::string desc = multiDescription(
        {{"step", {arrayFeature("x", kArrayFloat16, {1, 3})}, {arrayFeature("total", kArrayFloat16, {1, 3})}, {stateFeature}},
         {"peek", {}, {arrayFeature("twice", kArrayFloat16, {1, 3})}, {stateFeature}}},
        "step");
    const auto pkg = testsupport::writePackage(dir / "Cache.mlpackage", modelSpec(9, desc, program({{"peek", peek}, {"step", step}})));
    const auto compiled = MLModel::compileModel(pkg);
    const MLModel stepModel = MLModel::load(compiled);  // the default function
    // The program was given "peek" first, so taking the first function instead of the declared
    // default would fail here.
    EXPECT_EQ(stepModel.modelDescription().selectedFunctionName, "step");
    MLModelConfiguration c;
    c.functionName = "peek";
    const MLModel peekModel = MLModel::load(compiled, c);
    // The state is made by one model and later read by the other; nothing else carries values
    // between them.
    const MLState s = stepModel.newState();
    stepModel.prediction(MLDictionaryFeatureProvider({{"x", array({1, 3}, {1, 2, 3}, MLMultiArrayDataType::Float16)}}), s);
    stepModel.prediction(MLDictionaryFeatureProvider({{"x", array({1, 3}, {0.5f, 0.5f, 0.5f}, MLMultiArrayDataType::Float16)}}), s);
    const auto twice = *peekModel.prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{}), s).multiArray("twice");
    EXPECT_EQ(twice.dataType(), MLMultiArrayDataType::Float16);
    // The state starts at zero and the two steps add up to {1.5, 2.5, 3.5}, which "peek" doubles
    // to {3, 5, 7}. These values are exact in fp16.
    expectValues(twice, {1, 3}, {3, 5, 7});
}

TEST(ModelPackages, ReaderSurvivesTruncationsAndByteFlips) {
    std::string weights;
    const std::string spec = linearSpec(&weights);
    // The result is dropped on purpose: damaged bytes may be accepted or refused, but the call
    // must return without a crash or an exception.
    auto probe = [](const std::string& bytes) {
        ml::package::probePackageBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    // Covers the empty input and the full specification too. Each prefix is copied to its own
    // string, so the remaining bytes do not lie behind it to hide a read past the end.
    for (std::size_t n = 0; n <= spec.size(); ++n) probe(spec.substr(0, n));
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same mutations on each
    // run, so a failing round can be repeated.
    std::uint32_t rng = 12345;
    for (int k = 0; k < 4000; ++k) {
        std::string m = spec;
        // Round k makes 1 + k % 4 changes, all of the kind chosen by k % 3. Round 5, for example,
        // flips a bit at two places, which may coincide.
        for (int j = 0; j < 1 + k % 4; ++j) {
            rng = rng * 1664525u + 1013904223u;
            const std::size_t at = rng % m.size();
            rng = rng * 1664525u + 1013904223u;
            // Three kinds of damage: 0xff, which as a protobuf varint byte says that more bytes
            // follow; an arbitrary byte from the top of rng; or a single flipped bit.
            m[at] = static_cast<char>(k % 3 == 0 ? 0xff : (k % 3 == 1 ? static_cast<int>(rng >> 24) : m[at] ^ (1 << (rng % 8))));
        }
        probe(m);
    }
    // The valid specification decodes to the program it was built from.
    const auto decoded = ml::package::decodeModelSpec(spec);
    ASSERT_TRUE(decoded.hasProgram);
    EXPECT_EQ(decoded.specificationVersion, 8);
    ASSERT_EQ(decoded.program.functions.size(), 1u);
    EXPECT_EQ(decoded.program.functions[0].opsetTag, "ios17");
    // The four operations are the two constants, linear and relu.
    EXPECT_EQ(decoded.program.functions[0].body.operations.size(), 4u);
    // Writes the decoded program as MIL text and parses it again, so the writer and the parser
    // have to agree on operations and outputs.
    const auto reparsed = ml::mil::parseProgram(ml::package::writeMilText(decoded.program), "model.mil");
    EXPECT_EQ(reparsed.functions[0].body.operations.size(), 4u);
    EXPECT_EQ(reparsed.functions[0].body.outputs, std::vector<std::string>{"y"});
}


TEST(ModelPackages, FuzzCorpusIsHandledSafely) {
    // The path starts at the source tree, so the test does not depend on the working directory.
    const fs::path corpus = fs::path(ZURUDUVE_SOURCE_DIR) / "platform" / "ml" / "fuzz" / "package-corpus";
    ASSERT_TRUE(fs::is_directory(corpus));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string bytes = testsupport::readFile(entry.path());
        const bool ok = ml::package::probePackageBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        // The prefix states the expected verdict; a file with neither prefix only has to be
        // handled without a crash.
        if (name.rfind("valid-", 0) == 0) {
            EXPECT_TRUE(ok) << name;
        } else if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(ok) << name;
        }
        ++files;
    }
    // Without a minimum, an emptied corpus would pass with nothing checked.
    EXPECT_GE(files, 5);
}
