// Slices whose elements lie together in their input (a cache's key or value
// half, one head) are views of it, not copies: every slice must still give
// the elements a copy gives, also when the input is a state written after
// the slice was taken, and when what the slice shares is returned.
#include <gtest/gtest.h>

#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/RandomValues.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace slice_views {
namespace {

const std::vector<std::int64_t> kShape{2, 3, 4, 5};

struct SliceCase {
    const char* name;
    std::vector<std::int32_t> begin, size;  // slice_by_size; -1: to the end
    std::int32_t stride;                     // slice_by_index with this stride on the last axis, 0: slice_by_size
};

std::vector<std::int64_t> sizesOf(const SliceCase& c) {
    std::vector<std::int64_t> s;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        std::int64_t n = c.size[i] == -1 ? kShape[i] - c.begin[i] : c.size[i];
        if (c.stride && i + 1 == kShape.size()) n = (n + c.stride - 1) / c.stride;
        s.push_back(n);
    }
    return s;
}

// The slice's elements, by index arithmetic over the dense input.
std::vector<float> expected(const SliceCase& c, const std::vector<float>& x) {
    const auto s = sizesOf(c);
    const std::int64_t step = c.stride ? c.stride : 1;
    std::vector<float> out;
    for (std::int64_t a = 0; a < s[0]; ++a)
        for (std::int64_t b = 0; b < s[1]; ++b)
            for (std::int64_t d = 0; d < s[2]; ++d)
                for (std::int64_t e = 0; e < s[3]; ++e) {
                    const std::int64_t i = (((a + c.begin[0]) * kShape[1] + b + c.begin[1]) * kShape[2] + d + c.begin[2]) * kShape[3] +
                                           c.begin[3] + e * step;
                    out.push_back(x[static_cast<std::size_t>(i)]);
                }
    return out;
}

MilValue slice(ModelWriter& w, const MilValue& x, const SliceCase& c, const std::string& name = "") {
    const auto s = sizesOf(c);
    if (!c.stride) return w.op("slice_by_size", {{"x", x}, {"begin", w.ints(c.begin)}, {"size", w.ints(c.size)}}, "fp32", s, name);
    std::vector<std::int32_t> end;
    for (std::size_t i = 0; i < kShape.size(); ++i)
        end.push_back(c.size[i] == -1 ? static_cast<std::int32_t>(kShape[i]) : c.begin[i] + c.size[i]);
    std::vector<std::int32_t> stride(kShape.size(), 1);
    stride.back() = c.stride;
    return w.op("slice_by_index", {{"x", x}, {"begin", w.ints(c.begin)}, {"end", w.ints(end)}, {"stride", w.ints(stride)}}, "fp32", s,
                name);
}

class SliceViews : public ::testing::TestWithParam<SliceCase> {};

// The slice of an input, and of a state that is then written (x + 1): the
// slice read before the write keeps the old elements; x is also returned.
TEST_P(SliceViews, GiveTheElementsACopyGives) {
    const SliceCase& c = GetParam();
    testsupport::TempDirectory dir;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto x = w.input("x", "fp32", kShape);
    auto st = w.stateInput("s", "fp32", kShape);
    auto fromInput = slice(w, x, c);
    auto old = w.op("read_state", {{"input", st}}, "fp32", kShape);
    auto fromState = slice(w, old, c);
    w.opN("write_state", {{"data", w.op("add", {{"x", old}, {"y", w.scalar(1.0f)}}, "fp32", kShape)}, {"input", st}}, {});
    w.output(w.op("identity", {{"x", fromInput}}, "fp32", sizesOf(c), "a"));
    w.output(w.op("identity", {{"x", fromState}}, "fp32", sizesOf(c), "b"));
    w.output(w.op("identity", {{"x", x}}, "fp32", kShape, "x_out"));
    const MLModel m = MLModel::load(w.write(dir / "m.mlmodelc"));
    const MLState state = m.newState();
    std::vector<float> held(120, 0.0f);  // what the state holds before each call
    for (int call = 0; call < 3; ++call) {
        const auto xv = testsupport::randomValues(120, 5 + static_cast<unsigned>(call));
        const auto out = m.prediction(MLDictionaryFeatureProvider({{"x", optest::array(kShape, xv)}}), state);
        EXPECT_EQ(out.multiArray("a")->toFloats(), expected(c, xv)) << c.name;
        EXPECT_EQ(out.multiArray("b")->toFloats(), expected(c, held)) << c.name;
        EXPECT_EQ(out.multiArray("x_out")->toFloats(), xv);
        for (auto& v : held) v += 1.0f;
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, SliceViews,
                         ::testing::Values(SliceCase{"leading half", {1, 0, 0, 0}, {1, -1, -1, -1}, 0},
                                           SliceCase{"one head", {1, 2, 0, 0}, {1, 1, -1, -1}, 0},
                                           SliceCase{"rows of one head", {0, 1, 1, 0}, {1, 1, 2, -1}, 0},
                                           SliceCase{"whole", {0, 0, 0, 0}, {-1, -1, -1, -1}, 0},
                                           SliceCase{"a range of heads in both halves", {0, 1, 0, 0}, {2, 2, -1, -1}, 0},
                                           SliceCase{"part of each row", {1, 0, 0, 1}, {1, 1, 1, 3}, 0},
                                           SliceCase{"leading half by index", {1, 0, 0, 0}, {1, -1, -1, -1}, 1},
                                           SliceCase{"every second element", {1, 2, 0, 0}, {1, 1, -1, -1}, 2}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace slice_views
