// Key/value caches passed in and returned: a step slices the keys and values
// out of its cache input, writes this position's row with select (a one-hot
// row mask) or slice_update, and concatenates the halves into the cache
// output. The runtime updates such a cache in place (in the caller's array
// when that array is also the output's backing); the bits must be those of
// copying, at every thread count, and a cache that another operation reads
// as well (the input again after the update, a half read twice) keeps the
// copying path, so that reader sees the values it was given. The reference
// is the input with the row replaced, computed here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/ml/MLModel.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

enum class CuWrite { select, sliceUpdate };
enum class CuExtra { none, inputReadAfter, halfReadTwice, swappedHalvesKeysReadAfter };

struct CuDims {
    std::int64_t len, heads, dim;
    std::int64_t region() const { return len * heads * dim; }
};

// cache [2, 1, len, heads, dim], pos [1], k and v [1, 1, heads, dim] ->
// "new_cache" and "keys2" (the updated keys doubled, read after the update).
MLModel cuModel(const std::filesystem::path& dir, const CuDims& d, CuWrite how, CuExtra extra) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
    const std::vector<std::int64_t> half{1, 1, d.len, d.heads, d.dim}, four{1, d.len, d.heads, d.dim};
    auto cache = w.input("cache", "fp32", {2, 1, d.len, d.heads, d.dim});
    auto pos = w.input("pos", "fp32", {1});
    auto k = w.input("k", "fp32", {1, 1, d.heads, d.dim});
    auto v = w.input("v", "fp32", {1, 1, d.heads, d.dim});
    auto idx = w.op("cast", {{"x", pos}, {"dtype", w.string("int32")}}, "int32", {1});
    auto hot = w.op("one_hot", {{"indices", idx}, {"one_hot_vector_size", w.scalarInt(i32(d.len))}, {"axis", w.scalarInt(-1)},
                                {"on_value", w.scalar(1.0f)}, {"off_value", w.scalar(0.0f)}},
                    "fp32", {1, d.len});
    auto row = w.op("greater", {{"x", w.op("reshape", {{"x", hot}, {"shape", w.ints({1, i32(d.len), 1, 1})}}, "fp32", {1, d.len, 1, 1})},
                                {"y", w.scalar(0.5f)}},
                    "bool", {1, d.len, 1, 1});
    auto next = w.op("add", {{"x", idx}, {"y", w.scalarInt(1)}}, "int32", {1});
    auto zero = w.ints({0});
    auto begin = w.op("concat", {{"values", std::vector<MilValue>{zero, idx, w.ints({0, 0})}}, {"axis", w.scalarInt(0)},
                                 {"interleave", w.boolean(false)}},
                      "int32", {4});
    auto end = w.op("concat", {{"values", std::vector<MilValue>{w.ints({1}), next, w.ints({i32(d.heads), i32(d.dim)})}},
                               {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                    "int32", {4});
    const auto updated = [&](int which, const MilValue& rowValue) {
        auto part = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({which, 0, 0, 0, 0})},
                                           {"size", w.ints({1, 1, i32(d.len), i32(d.heads), i32(d.dim)})}},
                         "fp32", half);
        auto part4 = w.op("reshape", {{"x", part}, {"shape", w.ints({1, i32(d.len), i32(d.heads), i32(d.dim)})}}, "fp32", four);
        if (extra == CuExtra::halfReadTwice && which == 0)
            w.output(w.op("mul", {{"x", part4}, {"y", w.scalar(3.0f)}}, "fp32", four, "old_keys3"));
        if (how == CuWrite::select) return w.op("select", {{"cond", row}, {"a", rowValue}, {"b", part4}}, "fp32", four);
        return w.op("slice_update", {{"x", part4}, {"update", rowValue}, {"begin", begin}, {"end", end}}, "fp32", four);
    };
    auto nk = updated(0, k);
    auto nv = updated(1, v);
    const bool swapped = extra == CuExtra::swappedHalvesKeysReadAfter;
    const auto keys2 = [&] { w.output(w.op("mul", {{"x", nk}, {"y", w.scalar(2.0f)}}, "fp32", four, "keys2")); };
    if (!swapped) keys2();
    auto k5 = w.op("reshape", {{"x", nk}, {"shape", w.ints({1, 1, i32(d.len), i32(d.heads), i32(d.dim)})}}, "fp32", half);
    auto v5 = w.op("reshape", {{"x", nv}, {"shape", w.ints({1, 1, i32(d.len), i32(d.heads), i32(d.dim)})}}, "fp32", half);
    // Swapped: the values first, so each half goes where the other lies,
    // and the keys read again once the result is made.
    w.output(w.op("concat", {{"values", swapped ? std::vector<MilValue>{v5, k5} : std::vector<MilValue>{k5, v5}}, {"axis", w.scalarInt(0)},
                             {"interleave", w.boolean(false)}},
                  "fp32", {2, 1, d.len, d.heads, d.dim}, "new_cache"));
    if (swapped) keys2();
    if (extra == CuExtra::inputReadAfter)
        w.output(w.op("add", {{"x", cache}, {"y", w.scalar(0.0f)}}, "fp32", {2, 1, d.len, d.heads, d.dim}, "old_cache"));
    return MLModel::load(w.write(dir / "CacheStep.mlmodelc"));
}

MLMultiArray cuArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    MLMultiArray a(std::move(shape), MLMultiArrayDataType::Float32);
    a.setFloats(values.data(), values.size());
    return a;
}

std::vector<float> cuFloats(const MLMultiArray& a) { return a.toFloats(); }

bool cuSameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct CuCase {
    const char* what;
    CuDims dims;
    CuWrite how;
};

const CuCase kCuCases[] = {
    {"select, rows of 128 (copied as runs)", {6, 2, 64}, CuWrite::select},
    {"select, rows of 6 (element by element)", {5, 2, 3}, CuWrite::select},
    {"slice_update", {6, 2, 64}, CuWrite::sliceUpdate},
};

// Four steps from a random cache; per step the row, the position and the
// expected cache (the last one with the row replaced) and doubled keys.
struct CuStep {
    float pos;
    std::vector<float> k, v;
};

std::vector<CuStep> cuSteps(const CuDims& d) {
    std::vector<CuStep> steps;
    const float positions[] = {0, 3, static_cast<float>(d.len - 1), 3};
    unsigned seed = 11;
    for (const float p : positions)
        steps.push_back({p, testsupport::randomValues(static_cast<std::size_t>(d.heads * d.dim), seed++, 1.0f),
                         testsupport::randomValues(static_cast<std::size_t>(d.heads * d.dim), seed++, 1.0f)});
    return steps;
}

std::vector<float> cuReference(std::vector<float> cache, const CuDims& d, const CuStep& s) {
    const auto row = static_cast<std::size_t>(s.pos) * static_cast<std::size_t>(d.heads * d.dim);
    std::copy(s.k.begin(), s.k.end(), cache.begin() + static_cast<std::ptrdiff_t>(row));
    std::copy(s.v.begin(), s.v.end(), cache.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(d.region()) + row));
    return cache;
}

MLDictionaryFeatureProvider cuFeed(const MLMultiArray& cache, const CuDims& d, const CuStep& s) {
    return MLDictionaryFeatureProvider({{"cache", MLFeatureValue(cache)},
                                        {"pos", MLFeatureValue(cuArray({1}, {s.pos}))},
                                        {"k", MLFeatureValue(cuArray({1, 1, d.heads, d.dim}, s.k))},
                                        {"v", MLFeatureValue(cuArray({1, 1, d.heads, d.dim}, s.v))}});
}

void cuExpectKeys2(const MLDictionaryFeatureProvider& out, const std::vector<float>& cache, const CuDims& d) {
    const auto keys2 = cuFloats(*out.multiArray("keys2"));
    ASSERT_EQ(keys2.size(), static_cast<std::size_t>(d.region()));
    for (std::size_t i = 0; i < keys2.size(); ++i) ASSERT_EQ(keys2[i], cache[i] * 2.0f) << i;
}

// fn(case, model, values, cache) for each case at each thread count, the
// cache made anew from random values for each.
void cuEachRun(const std::filesystem::path& dir, CuExtra extra, unsigned seed,
               const std::function<void(const CuCase&, const MLModel&, std::vector<float>&, MLMultiArray&)>& fn) {
    for (const auto& c : kCuCases) {
        SCOPED_TRACE(c.what);
        const MLModel model = cuModel(dir / (std::string(c.what) + std::to_string(static_cast<int>(extra))), c.dims, c.how, extra);
        testsupport::forEachThreadCount([&](std::size_t threads) {
            SCOPED_TRACE(threads);
            std::vector<float> values = testsupport::randomValues(static_cast<std::size_t>(2 * c.dims.region()), seed, 1.0f);
            MLMultiArray cache = cuArray({2, 1, c.dims.len, c.dims.heads, c.dims.dim}, values);
            fn(c, model, values, cache);
        });
    }
}

}  // namespace

// The caller's array as input and output: the cache after each step is the
// input with the row replaced, the keys read after the update are the
// updated ones, and the caller gets its own array back.
TEST(CacheUpdate, InTheCallersArrayGivesTheCopyingBits) {
    testsupport::TempDirectory dir;
    cuEachRun(dir.path(), CuExtra::none, 5, [](const CuCase& c, const MLModel& model, std::vector<float>& expected, MLMultiArray& cache) {
        for (const auto& s : cuSteps(c.dims)) {
            expected = cuReference(expected, c.dims, s);
            MLPredictionOptions options;
            options.outputBackings.emplace("new_cache", cache);
            const auto out = model.prediction(cuFeed(cache, c.dims, s), options);
            const MLMultiArray result = *out.multiArray("new_cache");
            EXPECT_TRUE(result.sameArray(cache));
            EXPECT_TRUE(cuSameBits(cuFloats(result), expected));
            cuExpectKeys2(out, expected, c.dims);
        }
    });
}

// Without a backing the step returns a new cache and never writes the
// caller's input; each step's result feeds the next, as a decoder loop does.
TEST(CacheUpdate, ResultArraysLeaveTheInputAsItWas) {
    testsupport::TempDirectory dir;
    cuEachRun(dir.path(), CuExtra::none, 6, [](const CuCase& c, const MLModel& model, std::vector<float>& expected, MLMultiArray& cache) {
        MLDictionaryFeatureProvider out;
        for (const auto& s : cuSteps(c.dims)) {
            const std::vector<float> given = expected;
            expected = cuReference(expected, c.dims, s);
            model.predict(cuFeed(cache, c.dims, s), MLPredictionOptions(), out);
            EXPECT_TRUE(cuSameBits(cuFloats(cache), given));  // the input untouched
            const MLMultiArray result = *out.multiArray("new_cache");
            EXPECT_FALSE(result.overlaps(cache));
            EXPECT_TRUE(cuSameBits(cuFloats(result), expected));
            cuExpectKeys2(out, expected, c.dims);
            cache = result;
        }
    });
}

// A cache read again after its update (the input as another output) or a
// half read by a second operation: those readers get the values before the
// update, even when the caller's array is the output's backing.
TEST(CacheUpdate, OtherReadersOfTheCacheSeeItUnchanged) {
    testsupport::TempDirectory dir;
    for (const CuExtra extra : {CuExtra::inputReadAfter, CuExtra::halfReadTwice}) {
        SCOPED_TRACE(extra == CuExtra::inputReadAfter ? "input read after" : "half read twice");
        cuEachRun(dir.path(), extra, 7, [extra](const CuCase& c, const MLModel& model, std::vector<float>& expected, MLMultiArray& cache) {
            for (const auto& s : cuSteps(c.dims)) {
                const std::vector<float> given = expected;
                expected = cuReference(expected, c.dims, s);
                MLPredictionOptions options;
                options.outputBackings.emplace("new_cache", cache);
                const auto out = model.prediction(cuFeed(cache, c.dims, s), options);
                EXPECT_TRUE(cuSameBits(cuFloats(*out.multiArray("new_cache")), expected));
                cuExpectKeys2(out, expected, c.dims);
                if (extra == CuExtra::inputReadAfter) {
                    EXPECT_TRUE(cuSameBits(cuFloats(*out.multiArray("old_cache")), given));
                } else {
                    const auto old3 = cuFloats(*out.multiArray("old_keys3"));
                    ASSERT_EQ(old3.size(), static_cast<std::size_t>(c.dims.region()));
                    for (std::size_t i = 0; i < old3.size(); ++i) ASSERT_EQ(old3[i], given[i] * 3.0f) << i;
                }
            }
        });
    }
}

// Halves concatenated the other way round land over each other in the
// cache's array; the updated keys, read after that, still hold the keys.
TEST(CacheUpdate, HalvesConcatenatedTheOtherWayRoundKeepTheKeys) {
    testsupport::TempDirectory dir;
    cuEachRun(dir.path(), CuExtra::swappedHalvesKeysReadAfter, 9,
              [](const CuCase& c, const MLModel& model, std::vector<float>& expected, MLMultiArray& cache) {
                  const auto half = static_cast<std::ptrdiff_t>(c.dims.region());
                  for (const auto& s : cuSteps(c.dims)) {
                      expected = cuReference(expected, c.dims, s);
                      MLPredictionOptions options;
                      options.outputBackings.emplace("new_cache", cache);
                      const auto out = model.prediction(cuFeed(cache, c.dims, s), options);
                      cuExpectKeys2(out, expected, c.dims);
                      std::vector<float> swapped(expected.begin() + half, expected.end());
                      swapped.insert(swapped.end(), expected.begin(), expected.begin() + half);
                      EXPECT_TRUE(cuSameBits(cuFloats(*out.multiArray("new_cache")), swapped));
                      expected = swapped;  // the cache fed back is the swapped one
                  }
              });
}

// A backing that is not the input: the cache lands there, the input stays.
TEST(CacheUpdate, AnotherBackingReceivesTheUpdatedCache) {
    testsupport::TempDirectory dir;
    const CuCase& c = kCuCases[0];
    const MLModel model = cuModel(dir.path(), c.dims, c.how, CuExtra::none);
    const std::vector<float> given = testsupport::randomValues(static_cast<std::size_t>(2 * c.dims.region()), 8, 1.0f);
    const MLMultiArray cache = cuArray({2, 1, c.dims.len, c.dims.heads, c.dims.dim}, given);
    MLPredictionOptions options;
    options.outputBackings.emplace("new_cache", MLMultiArray({2, 1, c.dims.len, c.dims.heads, c.dims.dim}, MLMultiArrayDataType::Float32));
    const CuStep s = cuSteps(c.dims)[1];
    const auto out = model.prediction(cuFeed(cache, c.dims, s), options);
    EXPECT_TRUE(out.multiArray("new_cache")->sameArray(options.outputBackings.at("new_cache")));
    EXPECT_TRUE(cuSameBits(cuFloats(*out.multiArray("new_cache")), cuReference(given, c.dims, s)));
    EXPECT_TRUE(cuSameBits(cuFloats(cache), given));
}

namespace {

// t = x + 0 (a buffer of the prediction's own), then select(row at pos, k,
// t) -> "u"; with `aliasReadAfter`, a reshape of t is read after the select
// ("later" = 3 t), so t's buffer has another holder when the select runs.
MLModel cuTemporaryModel(const std::filesystem::path& dir, const CuDims& d, bool aliasReadAfter) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
    const std::vector<std::int64_t> four{1, d.len, d.heads, d.dim};
    auto x = w.input("x", "fp32", four);
    auto pos = w.input("pos", "fp32", {1});
    auto k = w.input("k", "fp32", {1, 1, d.heads, d.dim});
    auto hot = w.op("one_hot", {{"indices", w.op("cast", {{"x", pos}, {"dtype", w.string("int32")}}, "int32", {1})},
                                {"one_hot_vector_size", w.scalarInt(i32(d.len))}, {"axis", w.scalarInt(-1)},
                                {"on_value", w.scalar(1.0f)}, {"off_value", w.scalar(0.0f)}},
                    "fp32", {1, d.len});
    auto row = w.op("greater", {{"x", w.op("reshape", {{"x", hot}, {"shape", w.ints({1, i32(d.len), 1, 1})}}, "fp32", {1, d.len, 1, 1})},
                                {"y", w.scalar(0.5f)}},
                    "bool", {1, d.len, 1, 1});
    auto t = w.op("add", {{"x", x}, {"y", w.scalar(0.0f)}}, "fp32", four);
    MilValue flat;
    if (aliasReadAfter) flat = w.op("reshape", {{"x", t}, {"shape", w.ints({i32(d.region())})}}, "fp32", {d.region()});
    w.output(w.op("select", {{"cond", row}, {"a", k}, {"b", t}}, "fp32", four, "u"));
    if (aliasReadAfter) w.output(w.op("mul", {{"x", flat}, {"y", w.scalar(3.0f)}}, "fp32", {d.region()}, "later"));
    return MLModel::load(w.write(dir / (aliasReadAfter ? "TemporaryAliased.mlmodelc" : "Temporary.mlmodelc")));
}

}  // namespace

// A select into a value of the prediction's own that dies there writes only
// the row; when a view of that value is read later, the view keeps the
// values from before the row.
TEST(CacheUpdate, SelectIntoADyingValueLeavesItsOtherHoldersAlone) {
    testsupport::TempDirectory dir;
    const CuDims d{6, 2, 64};
    for (const bool aliased : {false, true}) {
        SCOPED_TRACE(aliased ? "a view read after" : "nothing else");
        const MLModel model = cuTemporaryModel(dir.path(), d, aliased);
        testsupport::forEachThreadCount([&](std::size_t threads) {
            SCOPED_TRACE(threads);
            const std::vector<float> x = testsupport::randomValues(static_cast<std::size_t>(d.region()), 12, 1.0f);
            for (const auto& s : cuSteps(d)) {
                const auto out = model.prediction(MLDictionaryFeatureProvider(
                    {{"x", MLFeatureValue(cuArray({1, d.len, d.heads, d.dim}, x))},
                     {"pos", MLFeatureValue(cuArray({1}, {s.pos}))},
                     {"k", MLFeatureValue(cuArray({1, 1, d.heads, d.dim}, s.k))}}));
                std::vector<float> want = x;
                std::copy(s.k.begin(), s.k.end(), want.begin() + static_cast<std::ptrdiff_t>(s.pos) * d.heads * d.dim);
                EXPECT_TRUE(cuSameBits(cuFloats(*out.multiArray("u")), want));
                if (!aliased) continue;
                const auto later = cuFloats(*out.multiArray("later"));
                ASSERT_EQ(later.size(), x.size());
                for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(later[i], x[i] * 3.0f) << i;
            }
        });
    }
}
