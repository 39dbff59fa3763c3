/*
 * Reads and checks an operation's arguments and declared results while its kernel is being
 * prepared, and resolves axis numbers. The constant getters share one path: a missing argument
 * yields the fallback or fails, a present one must be a constant, and its storage then decides how
 * it is converted. The expect functions check result counts and types against what the operation
 * supports. Rejections end in fail, which does not return, so code after a check can rely on it.
 */
#include <cmath>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// For rank 4, -1 becomes 3, while 4 and -5 give nullopt. Rank 0 has no valid axis. The caller
// words the error.
std::optional<int> normalizeAxis(std::int64_t axis, int rank) noexcept {
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return std::nullopt;
    return static_cast<int>(axis);
}

// Must not return: the getters below end in a call to it with no return value after it.
void OpBuilder::fail(const std::string& reason) const {
    raise(reason);
    std::terminate();  // raise always throws
}

// Demands presence only; the value may still be one that is known at run time, unlike with the
// constant getters.
ValueRef OpBuilder::input(std::string_view arg) const {
    ValueRef v = optionalInput(arg);
    if (!v) fail("missing argument '" + std::string(arg) + "'");
    return v;
}

// Null has two meanings here: the argument is missing, or it is present but not a constant.
const Tensor* OpBuilder::constTensor(std::string_view arg) const {
    if (!has(arg)) return nullptr;
    return optionalInput(arg).constant;
}

namespace {
// The result refers to the tensor v points at, not to the local v, so it stays usable after the
// return.
const Tensor& requireConst(const OpBuilder& b, std::string_view arg) {
    const ValueRef v = b.optionalInput(arg);
    if (!v.constant) b.fail("argument '" + std::string(arg) + "' must be a constant");
    return *v.constant;
}
// Counts elements and ignores rank, so shapes [], [1] and [1, 1] all pass.
const Tensor& requireScalar(const OpBuilder& b, std::string_view arg) {
    const Tensor& t = requireConst(b, arg);
    if (t.count() != 1) b.fail("argument '" + std::string(arg) + "' must be a single value");
    return t;
}
}  // namespace

// The fallback covers a missing argument only; one that is present with the wrong type fails.
std::int64_t OpBuilder::constInt(std::string_view arg, std::optional<std::int64_t> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireScalar(*this, arg);
    if (t.storage() == Storage::i32) return t.i()[0];
    // Whole-number floats are accepted: 3.0 gives 3, 3.5 fails. NaN fails the floor comparison and
    // infinity the bound, which also keeps the result within 32 bits.
    if (t.storage() == Storage::f32 && std::floor(t.f()[0]) == t.f()[0] && std::fabs(t.f()[0]) < 2.1e9f)
        return static_cast<std::int64_t>(t.f()[0]);
    fail("argument '" + std::string(arg) + "' must be an integer");
}

double OpBuilder::constFloat(std::string_view arg, std::optional<double> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireScalar(*this, arg);
    // Widening keeps the float's rounding: a stored 0.1 returns as about 0.100000001, whereas a
    // fallback keeps its full double value.
    if (t.storage() == Storage::f32) return t.f()[0];
    if (t.storage() == Storage::i32) return t.i()[0];
    fail("argument '" + std::string(arg) + "' must be a number");
}

bool OpBuilder::constBool(std::string_view arg, std::optional<bool> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireScalar(*this, arg);
    if (t.storage() == Storage::i32) return t.i()[0] != 0;
    // Whatever differs from zero counts as true, including 0.5 and NaN.
    if (t.storage() == Storage::f32) return t.f()[0] != 0;
    fail("argument '" + std::string(arg) + "' must be a boolean");
}

std::string OpBuilder::constString(std::string_view arg, std::optional<std::string> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireScalar(*this, arg);
    if (t.storage() != Storage::str || !t.strings || t.strings->empty())
        fail("argument '" + std::string(arg) + "' must be a string");
    return (*t.strings)[0];
}

// Takes a constant of whatever length, so an empty list is a valid answer and distinct from a
// missing argument.
std::vector<std::int64_t> OpBuilder::constInts(std::string_view arg,
                                               std::optional<std::vector<std::int64_t>> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireConst(*this, arg);
    if (t.storage() == Storage::i32) return t.ints();
    if (t.storage() == Storage::f32) {
        // All elements are checked before the conversion, so one fractional, NaN or oversized
        // value rejects the whole list.
        for (std::int64_t k = 0; k < t.count(); ++k)
            if (std::floor(t.f()[k]) != t.f()[k] || std::fabs(t.f()[k]) > 2.1e9f)
                fail("argument '" + std::string(arg) + "' must hold integers");
        return t.ints();
    }
    fail("argument '" + std::string(arg) + "' must hold integers");
}

std::vector<bool> OpBuilder::constBools(std::string_view arg, std::optional<std::vector<bool>> fallback) const {
    if (!has(arg)) {
        if (fallback) return *fallback;
        fail("missing argument '" + std::string(arg) + "'");
    }
    const Tensor& t = requireConst(*this, arg);
    if (t.storage() == Storage::str) fail("argument '" + std::string(arg) + "' must hold booleans");
    std::vector<bool> out;
    // Fractions are not rejected here, unlike in constInts; nonzero means true.
    for (std::int64_t k = 0; k < t.count(); ++k) out.push_back(t.at(k) != 0);
    return out;
}

void OpBuilder::expectOutputs(std::size_t n) const {
    if (outputCount() != n)
        fail("expects " + std::to_string(n) + " result(s), the program declares " + std::to_string(outputCount()));
}

void OpBuilder::expectMinOutputs(std::size_t n) const {
    if (outputCount() < n)
        fail("expects at least " + std::to_string(n) + " result(s), the program declares " + std::to_string(outputCount()));
}

// The type pointer is tested first, before the storage and dtype are asked for. An empty allowed
// list rejects every type.
void OpBuilder::expectStorage(const ValueRef& v, std::string_view what, std::initializer_list<Storage> allowed) const {
    if (!v.type || !v.type->isTensor()) fail("argument '" + std::string(what) + "' must be a tensor");
    for (Storage s : allowed)
        if (v.storage() == s) return;
    fail("argument '" + std::string(what) + "' has unsupported type " + std::string(mil::dtypeToken(v.dtype())));
}

// Looks at the declared type of result i. The normalization ops call expectOutputs first, which
// makes sure that result 0 exists.
void OpBuilder::expectOutputStorage(std::size_t i, std::initializer_list<Storage> allowed) const {
    const auto& t = outputType(i);
    if (!t.isTensor()) fail("result " + std::to_string(i) + " must be a tensor");
    for (Storage s : allowed)
        if (storageOf(t.dtype) == s) return;
    fail("result " + std::to_string(i) + " has unsupported type " + std::string(mil::dtypeToken(t.dtype)));
}

}  // namespace ml::ops
