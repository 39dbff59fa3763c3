/*
 * Chained calls on OneOp append arguments to args_ and, for model inputs, the matching data to
 * feeds_; run then writes a model around that one op, loads it, predicts and returns the results
 * in the order of the outputs asked for. load takes the same path but stops once the model is
 * loaded. Arguments have to be added before either call, since the op is emitted from whatever
 * args_ holds at that moment. expectValues and expectError check what came back or was thrown, and
 * fusedAndKept collects the outputs of two loaded models over several thread counts.
 */
#pragma once
// Builds a model around one operation, feeds it and returns its outputs, for
// the op table tests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace optest {

using testsupport::MilValue;
using testsupport::ModelWriter;

struct Out {
    std::string dtype;
    std::vector<std::int64_t> shape;
};

class OneOp {
public:
    explicit OneOp(std::string opset = "ios17") : w_(std::move(opset)) {}

    // A model input fed with `values`.
    OneOp& in(const std::string& arg, const std::string& dtype, std::vector<std::int64_t> shape, std::vector<float> values) {
        // Inputs are numbered by the feeds so far, a count shared with tuple(), so names stay
        // distinct: one in() and then a tuple of two gives in0, in1 and in2.
        const std::string name = "in" + std::to_string(feeds_.size());
        args_.emplace_back(arg, w_.input(name, dtype, shape));
        // The shape is moved from here, so the writer must have been given it first, on the line
        // above.
        feeds_.push_back({name, dtype, std::move(shape), std::move(values)});
        return *this;
    }
    // A constant argument.
    OneOp& cf(const std::string& arg, const std::string& dtype, std::vector<std::int64_t> shape, const std::vector<float>& v) {
        // The constant's name takes the number of arguments so far. cint() counts the same way and
        // both add one argument per call, so the two can't produce the same name.
        args_.emplace_back(arg, w_.constant("k" + std::to_string(args_.size()), dtype, std::move(shape), v));
        return *this;
    }
    OneOp& ci(const std::string& arg, std::vector<std::int32_t> v, bool scalar = false) {
        // A scalar takes the first value and ignores the rest; at() throws on an empty list.
        if (scalar) args_.emplace_back(arg, w_.scalarInt(v.at(0)));
        else args_.emplace_back(arg, w_.ints(v));
        return *this;
    }
    OneOp& cb(const std::string& arg, bool v) {
        args_.emplace_back(arg, w_.boolean(v));
        return *this;
    }
    OneOp& cbs(const std::string& arg, const std::vector<bool>& v) {
        args_.emplace_back(arg, w_.bools(v));
        return *this;
    }
    OneOp& cs(const std::string& arg, const std::string& v) {
        args_.emplace_back(arg, w_.string(v));
        return *this;
    }
    OneOp& cscalar(const std::string& arg, float v) {
        args_.emplace_back(arg, w_.scalar(v));
        return *this;
    }
    // An integer constant of any integer type (int8, uint8, uint32, ...); an empty shape is a scalar.
    OneOp& cint(const std::string& arg, const std::string& dtype, std::vector<std::int64_t> shape,
                const std::vector<std::int32_t>& v) {
        args_.emplace_back(arg, w_.constantInts("k" + std::to_string(args_.size()), dtype, std::move(shape), v));
        return *this;
    }
    // A tuple of values made with writer() (constant scalars, say).
    OneOp& values(const std::string& arg, std::vector<MilValue> vs) {
        args_.emplace_back(arg, std::move(vs));
        return *this;
    }
    // A tuple argument of model inputs.
    OneOp& tuple(const std::string& arg, const std::string& dtype, const std::vector<std::vector<std::int64_t>>& shapes,
                 const std::vector<std::vector<float>>& values) {
        // One argument is added for the whole tuple, but one feed per member. `values` is indexed
        // alongside `shapes`, so it needs at least as many entries.
        std::vector<MilValue> vs;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const std::string name = "in" + std::to_string(feeds_.size());
            vs.push_back(w_.input(name, dtype, shapes[i]));
            feeds_.push_back({name, dtype, shapes[i], values[i]});
        }
        args_.emplace_back(arg, vs);
        return *this;
    }

    // Results are looked up by the names opN gave them, so the returned arrays line up with `outs`
    // whatever order the model reports them in.
    std::vector<ml::MLMultiArray> run(const std::string& type, const std::vector<Out>& outs) {
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> o;
        for (const auto& x : outs) o.emplace_back(x.dtype, x.shape);
        auto results = w_.opN(type, args_, o);
        for (const auto& r : results) w_.output(r);
        const auto path = w_.write(dir_ / "m.mlmodelc");
        const ml::MLModel model = ml::MLModel::load(path);
        std::map<std::string, ml::MLFeatureValue> feed;
        for (const auto& f : feeds_) {
            // A dtype other than fp16 or fp32 is fed as Int32, the narrower integer types
            // included.
            const auto type = f.dtype == "fp16" ? ml::MLMultiArrayDataType::Float16
                              : (f.dtype == "fp32" ? ml::MLMultiArrayDataType::Float32 : ml::MLMultiArrayDataType::Int32);
            // A scalar input, declared with an empty shape, is fed as an array of one element.
            std::vector<std::int64_t> shape = f.shape.empty() ? std::vector<std::int64_t>{1} : f.shape;
            ml::MLMultiArray a(shape, type);
            a.setFloats(f.values.data(), f.values.size());
            feed.emplace(f.name, a);
        }
        const auto out = model.prediction(ml::MLDictionaryFeatureProvider(feed));
        std::vector<ml::MLMultiArray> arrays;
        for (const auto& r : results) arrays.push_back(*out.multiArray(r.name));
        return arrays;
    }

    ml::MLMultiArray run1(const std::string& type, const Out& out) { return run(type, {out}).at(0); }

    // Loads without running (for load-time failures).
    void load(const std::string& type, const std::vector<Out>& outs) {
        // Feeds play no part here. An exception from the load passes to the caller, which lets
        // expectError wrap this call.
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> o;
        for (const auto& x : outs) o.emplace_back(x.dtype, x.shape);
        auto results = w_.opN(type, args_, o);
        for (const auto& r : results) w_.output(r);
        ml::MLModel::load(w_.write(dir_ / "m.mlmodelc"));
    }

    ModelWriter& writer() { return w_; }

private:
    struct Feed {
        std::string name, dtype;
        std::vector<std::int64_t> shape;
        std::vector<float> values;
    };
    testsupport::TempDirectory dir_;
    ModelWriter w_;
    std::vector<ModelWriter::Arg> args_;
    std::vector<Feed> feeds_;
};

// An array of the given shape holding `v`.
inline ml::MLMultiArray array(const std::vector<std::int64_t>& shape, const std::vector<float>& v,
                              ml::MLMultiArrayDataType t = ml::MLMultiArrayDataType::Float32) {
    ml::MLMultiArray a(shape, t);
    a.setFloats(v.data(), v.size());
    return a;
}

inline void expectValues(const ml::MLMultiArray& a, const std::vector<std::int64_t>& shape, const std::vector<float>& want,
                         double tol = 1e-5) {
    // The shape and count checks are fatal because the loop indexes `a` by the length of `want`.
    // They leave this function only; the calling test carries on.
    ASSERT_EQ(a.shape(), shape);
    ASSERT_EQ(a.count(), static_cast<std::int64_t>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        // NaN is unequal to itself and would fail any tolerance, so an expected NaN is matched by
        // kind instead.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(a[static_cast<std::int64_t>(i)])) << "at " << i;
        } else {
            EXPECT_NEAR(a[static_cast<std::int64_t>(i)], want[i], tol) << "at " << i;
        }
    }
}

// Runs `f`, which must throw an MLModelError of `kind` whose message holds every fragment.
template <class F>
void expectError(F&& f, ml::MLModelError::Kind kind, const std::vector<std::string>& fragments) {
    // An exception of another type is not caught here and reaches the test itself.
    try {
        f();
        ADD_FAILURE() << "no error; expected one with " << (fragments.empty() ? "" : fragments[0]);
    } catch (const ml::MLModelError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        for (const auto& f : fragments) EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
    }
}

// Output `name` of a fused model and of the same graph kept unfused, on the
// same inputs, at each thread count in turn (the pool reset after).
struct FusedAndKept {
    std::size_t threads;
    std::vector<float> fused, kept;
};
inline std::vector<FusedAndKept> fusedAndKept(const ml::MLModel& fused, const ml::MLModel& kept, const ml::MLFeatureProvider& in,
                                              const std::string& name, std::initializer_list<std::size_t> threads) {
    std::vector<FusedAndKept> runs;
    for (const std::size_t t : threads) {
        // The limit is set before the two predictions, so a pair of results differs by model and
        // not by thread count.
        platform::accel::setMaxParallelism(t);
        runs.push_back({t, fused.prediction(in).multiArray(name)->toFloats(), kept.prediction(in).multiArray(name)->toFloats()});
    }
    platform::accel::setMaxParallelism(0);
    return runs;
}

}  // namespace optest
