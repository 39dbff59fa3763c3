// A float32 linear weight in the packed kernel's column panels: made on the
// second long product, the same bits from every call whichever form served
// it and whatever the thread count, and, for a weight read in place from the
// mapped weight file, its pages dropped once the panels hold it (a later
// short product reads it back from the file).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::ModelWriter;

namespace {

// Bytes of `file` mapped into this process now (its mappings' Rss in smaps).
std::size_t mappedBytes(const std::filesystem::path& file) {
    const std::string name = std::filesystem::canonical(file).string();
    std::ifstream smaps("/proc/self/smaps");
    std::size_t kb = 0;
    bool inFile = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line.find('-') < line.find(' '))
            inFile = true;
        else if (line.rfind("Rss:", 0) == 0) {
            if (inFile) kb += std::stoul(line.substr(4));
            inFile = false;
        } else if (line.find('-') < line.find(' ') && line.find(':') > line.find(' '))
            inFile = false;
    }
    return kb * 1024;
}

std::vector<float> run(const MLModel& model, std::int64_t rows, std::int64_t K, std::size_t threads) {
    MLMultiArray in({rows, K}, MLMultiArrayDataType::Float32);
    const auto values = testsupport::randomValues(static_cast<std::size_t>(rows * K), 5);
    in.setFloats(values.data(), values.size());
    platform::accel::setMaxParallelism(threads);
    const auto out = model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(in)}}));
    platform::accel::setMaxParallelism(0);
    return out.multiArray("y")->toFloats();
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(ColumnPanels, LongProductsGiveTheSameBitsBeforeAndAfterThePanelsAndTheMappedWeightIsDropped) {
    if (!platform::accel::packedGemmActive()) GTEST_SKIP() << "the packed kernel does not run on this machine";
    constexpr std::int64_t N = 1024, K = 1024, longRows = 64, shortRows = 8;
    const std::size_t weightBytes = N * K * 4, biasBytes = N * 4;
    const std::size_t panelBytes = platform::accel::packedColumnsSize(N, K) * 4;
    struct Case {
        const char* name;
        bool inPlace;  // the weight is read from the mapped file, not a copy made at load
    } cases[] = {{"mapped", true}, {"folded copy", false}};
    testsupport::TempDirectory dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelWriter w("ios18");
        const auto x = w.input("x", "fp32", {-1, K});
        w.rangeDims("x", {{1, 256}, {K, K}});
        const auto values = testsupport::randomValues(N * K, 3);
        auto weight = c.inPlace ? w.constant("w", "fp32", {N, K}, values)
                                : w.op("transpose", {{"x", w.constant("wt", "fp32", {K, N}, values)}, {"perm", w.ints({1, 0})}},
                                       "fp32", {N, K});
        w.output(w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant("b", "fp32", {N}, testsupport::randomValues(N, 4))}},
                      "fp32", {-1, N}, "y"));
        const auto bundle = w.write(dir / (std::string(c.inPlace ? "mapped" : "folded") + ".mlmodelc"));
        const auto file = bundle / "weights" / "weight.bin";
        const auto model = MLModel::load(bundle);
        const std::size_t resident = model.residentWeightBytes();

        // A short product first, on the weight itself; then long ones: the
        // first still on the weight, the second makes the panels.
        const auto shortBefore = run(model, shortRows, K, 0);
        const auto first = run(model, longRows, K, 1);
        EXPECT_EQ(model.residentWeightBytes(), resident);
        if (c.inPlace) {
            EXPECT_GE(mappedBytes(file), weightBytes);
        }
        const auto second = run(model, longRows, K, 0);
        EXPECT_EQ(model.residentWeightBytes(), resident + panelBytes);
        if (c.inPlace) {
            EXPECT_LT(mappedBytes(file), weightBytes / 4) << mappedBytes(file);
        }
        const auto third = run(model, longRows, K, 1);
        EXPECT_TRUE(sameBits(first, second));
        EXPECT_TRUE(sameBits(first, third));
        // A short product after the panels: the weight as it was (read back
        // from the file when it was dropped).
        EXPECT_TRUE(sameBits(run(model, shortRows, K, 0), shortBefore));
        if (c.inPlace) {
            EXPECT_GE(mappedBytes(file), weightBytes);
        }
        EXPECT_TRUE(sameBits(run(model, longRows, K, 0), first));
        EXPECT_EQ(model.residentWeightBytes(), resident + panelBytes);
        EXPECT_GE(resident, weightBytes + biasBytes);
    }
}
