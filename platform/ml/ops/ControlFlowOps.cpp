// Control flow with nested blocks: cond and while_loop. Only the branch taken
// runs; loops re-bind their block inputs each iteration. Lists (ListOps.cpp)
// may be carried through both.
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/system/CancellationToken.hpp"

namespace ml::ops {

namespace {

// Makes result i of the running op the value `src` (shared, not copied, for
// tensors; lists are copied, their slots carry no tensor type).
void forward(ExecContext& ctx, int i, const Tensor& src) {
    const DType want = ctx.outputType(i);
    if (want == DType::invalid) {
        Tensor& out = ctx.out(i, src.shape);
        if (src.count() > 0 && src.data) std::memcpy(out.data, src.data, static_cast<std::size_t>(src.count()) * 4);
        out.dtype = src.dtype;
        return;
    }
    if (storageOf(want) != src.storage()) ctx.fail("a block returns a value of another type than the result");
    ctx.alias(i, src, src.shape);
}

bool truth(ExecContext& ctx, const Tensor& t) {
    if (t.count() != 1) ctx.fail("a condition must be a single boolean");
    return t.at(0) != 0;
}

std::unique_ptr<Kernel> prepareCond(OpBuilder& b) {
    const ValueRef pred = b.input("pred");
    b.expectStorage(pred, "pred", {Storage::i32, Storage::f32});
    if (b.blockCount() != 2) b.fail("cond needs a then block and an else block");
    const BlockPlan& thenBlock = b.block(0);
    const BlockPlan& elseBlock = b.block(1);
    if (!thenBlock.inputs.empty() || !elseBlock.inputs.empty()) b.fail("the blocks of cond take no inputs");
    if (thenBlock.outputs.size() != b.outputCount() || elseBlock.outputs.size() != b.outputCount())
        b.fail("both blocks must return one value per result");
    return makeKernel([ps = pred.slot, &thenBlock, &elseBlock](ExecContext& ctx) {
        const BlockPlan& taken = truth(ctx, ctx.in(ps)) ? thenBlock : elseBlock;
        ctx.runBlock(taken);
        for (std::size_t k = 0; k < taken.outputs.size(); ++k) forward(ctx, static_cast<int>(k), ctx.in(taken.outputs[k]));
    });
}

std::unique_ptr<Kernel> prepareWhileLoop(OpBuilder& b) {
    const auto vars = b.tuple("loop_vars");
    if (vars.empty()) b.fail("while_loop needs loop variables");
    if (b.blockCount() != 2) b.fail("while_loop needs a condition block and a body block");
    const BlockPlan& condBlock = b.block(0);
    const BlockPlan& body = b.block(1);
    const std::size_t n = vars.size();
    if (b.outputCount() != n) b.fail("while_loop has one result per loop variable");
    if (condBlock.inputs.size() != n) b.fail("the condition block takes the loop variables");
    if (condBlock.outputs.size() != 1) b.fail("the condition block returns one boolean");
    if (body.inputs.size() != n || body.outputs.size() != n) b.fail("the body takes and returns every loop variable");
    std::vector<int> slots;
    for (const auto& v : vars) slots.push_back(v.slot);
    return makeKernel([slots, &condBlock, &body](ExecContext& ctx) {
        const std::size_t n = slots.size();
        std::vector<Tensor> cur;
        cur.reserve(n);
        for (int s : slots) cur.push_back(ctx.in(s));
        for (;;) {
            platform::system::checkCancellation();
            ctx.countLoopIteration();
            // The condition's inputs hold this iteration's values while the body's
            // inputs still hold the last ones, and the other way round below, so
            // no value is released while a loop variable still refers to it.
            for (std::size_t k = 0; k < n; ++k) ctx.bind(condBlock.inputs[k], cur[k]);
            ctx.runBlock(condBlock);
            if (!truth(ctx, ctx.in(condBlock.outputs[0]))) break;
            for (std::size_t k = 0; k < n; ++k) ctx.bind(body.inputs[k], cur[k]);
            ctx.runBlock(body);
            for (std::size_t k = 0; k < n; ++k) {
                const Tensor& next = ctx.in(body.outputs[k]);
                if (next.storage() != cur[k].storage() && cur[k].storage() != Storage::none)
                    ctx.fail("the body changes the type of loop variable " + std::to_string(k));
                cur[k] = next;
            }
        }
        for (std::size_t k = 0; k < n; ++k) forward(ctx, static_cast<int>(k), cur[k]);
    });
}

}  // namespace

void registerControlFlowOps(OpRegistry& r) {
    r.add("cond", 15, &prepareCond);
    r.add("while_loop", 15, &prepareWhileLoop);
}

}  // namespace ml::ops
