#include "platform/ml/mil/Planner.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/mil/AttentionFusion.hpp"
#include "platform/ml/mil/BlobFile.hpp"
#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/GateFusion.hpp"
#include "platform/ml/mil/GroupedAttentionFusion.hpp"
#include "platform/ml/mil/LinearFusion.hpp"
#include "platform/ml/mil/LinearGroupFusion.hpp"
#include "platform/ml/mil/MatmulAttentionFusion.hpp"
#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/AttentionPartKernel.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"
#include "platform/system/KeyedHash.hpp"

namespace ml::mil {

namespace {

using ops::OwnedTensor;
using ops::Tensor;
using ops::ValueRef;

constexpr std::int64_t kMaxFoldElements = std::int64_t{1} << 24;

class Planner;

class PlanBuilder final : public ops::OpBuilder {
public:
    PlanBuilder(Planner& p, const Operation& op, const Function& fn, const std::vector<int>& outSlots)
        : p_(p), op_(op), fn_(fn), outSlots_(outSlots), name_(op.name()) {}

    const std::string& opType() const override { return op_.type; }
    const std::string& opName() const override { return name_; }
    int opset() const override { return fn_.opset; }
    const Operation& operation() const override { return op_; }
    bool has(std::string_view arg) const override;
    ValueRef optionalInput(std::string_view arg) const override;
    std::vector<ValueRef> tuple(std::string_view arg) const override;
    ValueRef storedInput(std::string_view arg) const override;
    std::vector<ValueRef> storedTuple(std::string_view arg) const override;
    void provideConstant(std::size_t i, std::shared_ptr<OwnedTensor> t) override;
    std::size_t outputCount() const override { return op_.outputs.size(); }
    const ValueType& outputType(std::size_t i) const override;
    std::size_t blockCount() const override { return op_.blocks.size(); }
    const ops::BlockPlan& block(std::size_t i) override;
    const Tensor& keep(std::shared_ptr<OwnedTensor> t) override;
    void keepLazy(std::shared_ptr<const ops::LazyLayout> layout) override;
    std::function<void()> pageRelease(const ValueRef& v) const override;
    std::string stateName(const ValueRef& v) const override;
    void raise(const std::string& reason) const override;

    bool allInputsConstant = true;
    bool usedAnyInput = false;
    std::vector<int> resolved;  // every slot the op read while preparing
    std::vector<std::shared_ptr<OwnedTensor>> provided;  // per result, when supplied

private:
    ValueRef resolve(const Binding& b) const;
    ValueRef argument(std::string_view arg) const;
    ValueRef dense(ValueRef v) const;
    Planner& p_;
    const Operation& op_;
    const Function& fn_;
    const std::vector<int>& outSlots_;
    std::string name_;
    mutable std::map<std::string, ValueRef, std::less<>> attrCache_;
    std::map<std::size_t, const ops::BlockPlan*> blocks_;
};

class Planner {
public:
    Planner(const Function& fn, ConstantLoader& consts, const std::string& file)
        : fn_(fn), consts_(consts), file_(file), plan_(std::make_unique<FunctionPlan>()) {}

    std::unique_ptr<FunctionPlan> run() {
        scopes_.emplace_back();
        for (const auto& param : fn_.inputs) {
            if (param.type.kind != ValueType::Kind::tensor && param.type.kind != ValueType::Kind::state)
                fail(param.line, "parameter '" + param.name + "' must be a tensor or a state");
            const bool isState = param.type.kind == ValueType::Kind::state;
            if (isState && (param.type.children.empty() || !param.type.children[0].isTensor()))
                fail(param.line, "state parameter '" + param.name + "' must wrap a tensor");
            const int slot = newSlot(param.type);
            define(param.name, slot, param.line);
            if (isState) plan_->stateNameOfSlot[static_cast<std::size_t>(slot)] = param.name;
            plan_->inputs.push_back({param.name, slot, param.type, isState});
        }
        topLevel_ = true;
        for (const auto& op : fn_.body.operations) planOp(op, plan_->body);
        topLevel_ = false;
        for (const auto& name : fn_.body.outputs) {
            const int slot = lookup(name, fn_.body.line);
            plan_->outputs.push_back({name, slot, slotType(slot)});
        }
        if (plan_->outputs.empty()) fail(fn_.line, "function '" + fn_.name + "' returns nothing");
        fuseSteps();
        // Mark steps that produce model outputs, and where each value dies.
        std::vector<bool> isOutput(static_cast<std::size_t>(plan_->slotCount), false);
        for (std::size_t k = 0; k < plan_->outputs.size(); ++k) {
            const int slot = plan_->outputs[k].slot;
            isOutput[static_cast<std::size_t>(slot)] = true;
            for (auto& s : plan_->body.steps)
                for (std::size_t j = 0; j < s.outputs.size(); ++j)
                    if (s.outputs[j] == slot && s.modelOutput[j] < 0) s.modelOutput[j] = static_cast<int>(k);
        }
        for (const auto& out : plan_->outputs) densify(out.slot);
        releaseUnusedConstants(isOutput);
        for (int slot = 0; slot < plan_->slotCount; ++slot) {
            const int last = lastUse_[static_cast<std::size_t>(slot)];
            if (last < 0 || isOutput[static_cast<std::size_t>(slot)] || constOf_[static_cast<std::size_t>(slot)]) continue;
            if (static_cast<std::size_t>(last) < plan_->body.steps.size())
                plan_->body.steps[static_cast<std::size_t>(last)].release.push_back(slot);
        }
        analyzeStateAccess(isOutput);
        analyzeCacheUpdates(isOutput);
        return std::move(plan_);
    }

    // Conv chains run as one step, which reads what the first conv read;
    // so do a linear with the SiLU or the residual add after it, a split in
    // two halves with the gating (sigmoid, mul) after it, and attention with
    // the transposes around it and the tile that repeats its key/value heads;
    // so does attention written out as products and softmax; and linears
    // over one input whose products can share a split.
    void fuseSteps() {
        for (auto* pass : {&fuseConvChains, &fuseLinearActivations, &fuseGatedUnits, &fuseMatmulAttention, &fuseGroupedKeyValues,
                           &fuseAttentionTransposes, &fuseSiblingLinears})
            fuseStepsBy(pass);
        refreshAttentionOperands();
    }
    // A fused attention reads its operands where the passes sent it; the
    // state analysis sees an operand read through a perm as no slot (the
    // state's memory is never handed to it). Attention written as products
    // is attention from here on.
    void refreshAttentionOperands() {
        const auto& steps = plan_->body.steps;
        if (top_.size() != steps.size()) return;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto* a = dynamic_cast<const ops::AttentionKernel*>(steps[i].kernel);
            TopInfo& t = top_[i];
            if (a && t.kind == TopInfo::Kind::other && steps[i].opType == "matmul") {
                t.kind = TopInfo::Kind::attention;
                t.mask = a->mask;
            }
            if (!a || t.kind != TopInfo::Kind::attention) continue;
            const auto slotOf = [](const ops::AttentionKernel::Operand& o) { return o.perm.empty() ? o.slot : -1; };
            t.query = slotOf(a->query);
            t.key = slotOf(a->key);
            t.value = slotOf(a->value);
        }
    }
    void fuseStepsBy(std::vector<int> (*pass)(FunctionPlan&, BodyUses&)) {
        BodyUses uses{{}, reads_, lastUse_};
        for (const auto& t : top_) uses.inputs.push_back(t.inputs);
        const std::vector<int> merged = pass(*plan_, uses);
        if (merged.empty()) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < top_.size(); ++i) {
            if (merged[i] < 0) continue;
            auto& into = top_[static_cast<std::size_t>(merged[i])].inputs;
            into.insert(into.end(), top_[i].inputs.begin(), top_[i].inputs.end());
        }
        for (std::size_t i = 0; i < top_.size(); ++i) {
            if (merged[i] < 0 && kept != i) top_[kept] = std::move(top_[i]);  // never onto itself: that empties it
            if (merged[i] < 0) ++kept;
        }
        top_.resize(kept);
        // A fused step may make what a step merged into it made.
        for (std::size_t i = 0; i < kept; ++i) top_[i].outputs = plan_->body.steps[i].outputs;
    }

    // Counts the arguments and block results that read a slot.
    void noteRead(int slot) { ++reads_[static_cast<std::size_t>(slot)]; }

    // Notes a state named by an operation inside a nested block: such a
    // state is left to plain copying (liveness is kept per top-level step).
    void noteStateUse(const std::string& name) {
        if (!topLevel_ && !name.empty()) nestedStates_.push_back(name);
    }

    [[noreturn]] void fail(int line, const std::string& reason) const {
        throw MLModelError::malformedModel(file_, line, reason);
    }

    // Constants that only fed operations folded at load (the quantised data,
    // tables and masks of decompressed weights) are dropped, so a model keeps
    // only the weights its kernels read.
    void releaseUnusedConstants(const std::vector<bool>& isOutput) {
        std::vector<char> drop(static_cast<std::size_t>(plan_->slotCount), 0);
        bool any = false;
        for (int slot = 0; slot < plan_->slotCount; ++slot) {
            const auto u = static_cast<std::size_t>(slot);
            if (constOf_[u] && !kept_[u] && !isOutput[u]) drop[u] = any = 1;
        }
        if (!any) return;
        auto& cs = plan_->constantSlots;
        for (auto it = cs.begin(); it != cs.end();) {
            if (!drop[static_cast<std::size_t>(it->first)]) {
                ++it;
                continue;
            }
            const Tensor* t = it->second;
            for (auto c = plan_->constants.begin(); c != plan_->constants.end(); ++c)
                if (&(*c)->tensor == t) {
                    plan_->constants.erase(c);  // one reference per slot; shared tensors stay alive
                    break;
                }
            constOf_[static_cast<std::size_t>(it->first)] = nullptr;
            ownerOf_[static_cast<std::size_t>(it->first)] = nullptr;
            it = cs.erase(it);
        }
    }

    int newSlot(const ValueType& t) {
        plan_->slotTypes.push_back(t);
        constOf_.push_back(nullptr);
        ownerOf_.push_back(nullptr);
        lastUse_.push_back(-1);
        reads_.push_back(0);
        kept_.push_back(0);
        plan_->stateNameOfSlot.emplace_back();
        return plan_->slotCount++;
    }

    int constSlot(std::shared_ptr<OwnedTensor> t, const ValueType& type) {
        const int slot = newSlot(type);
        makeConstant(slot, std::move(t));
        return slot;
    }

    void makeConstant(int slot, std::shared_ptr<OwnedTensor> t) {
        constOf_[static_cast<std::size_t>(slot)] = &t->tensor;
        ownerOf_[static_cast<std::size_t>(slot)] = t.get();
        plan_->constantSlots.emplace_back(slot, &t->tensor);
        plan_->constants.push_back(std::move(t));
    }

    const Tensor& keep(std::shared_ptr<OwnedTensor> t) {
        const Tensor& ref = t->tensor;
        plan_->constants.push_back(std::move(t));
        return ref;
    }

    void keepLazy(std::shared_ptr<const ops::LazyLayout> layout) { plan_->lazyLayouts.push_back(std::move(layout)); }

    void define(const std::string& name, int slot, int line) {
        auto& scope = scopes_.back();
        if (scope.count(name)) fail(line, "'" + name + "' is defined twice");
        scope[name] = slot;
    }

    int lookup(const std::string& name, int line) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
            if (auto f = it->find(name); f != it->end()) return f->second;
        fail(line, "undefined variable '" + name + "'");
    }

    void use(int slot) {
        if (currentTopStep_ >= 0)
            lastUse_[static_cast<std::size_t>(slot)] = std::max(lastUse_[static_cast<std::size_t>(slot)], currentTopStep_);
    }

    const ValueType& slotType(int slot) const { return plan_->slotTypes[static_cast<std::size_t>(slot)]; }
    const Tensor* constOf(int slot) const { return constOf_[static_cast<std::size_t>(slot)]; }
    const OwnedTensor* ownerOf(int slot) const { return ownerOf_[static_cast<std::size_t>(slot)]; }
    // Gives a constant kept in stored form its dense copy.
    void densify(int slot) {
        if (OwnedTensor* o = ownerOf_[static_cast<std::size_t>(slot)]) o->densify();
    }
    ConstantLoader& constants() { return consts_; }
    const std::string& stateNameOf(int slot) const { return plan_->stateNameOfSlot[static_cast<std::size_t>(slot)]; }

    const ops::BlockPlan& planBlock(const Block& b) {
        if (++blockDepth_ > 32) fail(b.line, "blocks nested too deep");
        scopes_.emplace_back();
        auto& bp = plan_->nestedBlocks.emplace_back();
        for (const auto& in : b.inputs) {
            const int slot = newSlot(in.type);
            define(in.name, slot, in.line);
            bp.inputs.push_back(slot);
        }
        const bool wasTop = topLevel_;
        topLevel_ = false;
        for (const auto& op : b.operations) planOp(op, bp);
        topLevel_ = wasTop;
        for (const auto& name : b.outputs) {
            const int slot = lookup(name, b.line);
            use(slot);
            noteRead(slot);
            kept_[static_cast<std::size_t>(slot)] = 1;
            bp.outputs.push_back(slot);
        }
        scopes_.pop_back();
        --blockDepth_;
        return bp;
    }

private:
    void planOp(const Operation& op, ops::BlockPlan& into) {
        if (topLevel_) currentTopStep_ = static_cast<int>(into.steps.size());
        for (const auto& o : op.outputs)
            if (!o.type.isTensor() && o.type.kind != ValueType::Kind::list && o.type.kind != ValueType::Kind::tuple)
                fail(o.line, "result '" + o.name + "' has an unsupported type");
        if (op.type == "const") {
            planConst(op);
            return;
        }
        const auto* def = ops::OpRegistry::shared().find(op.type, fn_.opset);
        if (!def) throw MLModelError::unsupportedOperation(op.type, fn_.opsetTag);
        std::vector<int> outSlots;
        for (const auto& o : op.outputs) outSlots.push_back(newSlot(o.type));
        PlanBuilder builder(*this, op, fn_, outSlots);
        std::unique_ptr<ops::Kernel> kernel;
        try {
            kernel = def->prepare(builder);
        } catch (const MLModelError&) {
            throw;
        } catch (const std::exception& e) {
            fail(op.line, "operation '" + builder.opName() + "' (" + op.type + "): " + e.what());
        }
        if (!kernel) fail(op.line, "operation '" + builder.opName() + "' (" + op.type + ") could not be prepared");
        ops::Step step;
        step.kernel = kernel.get();
        step.outputs = outSlots;
        for (const auto& o : op.outputs) step.outputTypes.push_back(o.type.dtype);
        step.modelOutput.assign(outSlots.size(), -1);
        step.opType = op.type;
        step.opName = builder.opName();
        step.line = op.line;
        plan_->kernels.push_back(std::move(kernel));
        if (provided(builder)) {
            for (std::size_t k = 0; k < outSlots.size(); ++k) makeConstant(outSlots[k], std::move(builder.provided[k]));
        } else if (shouldFold(op, builder)) {
            fold(op, step);
        } else {
            for (int s : builder.resolved) kept_[static_cast<std::size_t>(s)] = 1;
            for (int s : outSlots) use(s);
            if (topLevel_) top_.push_back(topInfo(op, builder, outSlots));
            into.steps.push_back(std::move(step));
        }
        for (std::size_t k = 0; k < op.outputs.size(); ++k) define(op.outputs[k].name, outSlots[k], op.outputs[k].line);
    }

    static bool provided(const PlanBuilder& b) {
        if (b.provided.empty()) return false;
        for (const auto& t : b.provided)
            if (!t) return false;
        return true;
    }

    bool shouldFold(const Operation& op, const PlanBuilder& b) const {
        if (!b.allInputsConstant || !op.blocks.empty() || op.outputs.empty()) return false;
        if (op.type.rfind("random_", 0) == 0 || op.type == "read_state" || op.type == "write_state") return false;
        if (op.type.rfind("constexpr_", 0) == 0) return true;
        if (!b.usedAnyInput) return false;  // e.g. a fill whose shape is a literal: fold only when small
        for (const auto& o : op.outputs) {
            if (!o.type.isTensor() || !o.type.isStatic()) return false;
            std::int64_t n = 1;
            for (auto d : o.type.dims) {
                if (d > 0 && n > kMaxFoldElements / d) return false;
                n *= d;
            }
            if (n > kMaxFoldElements) return false;
        }
        return true;
    }

    void fold(const Operation& op, ops::Step& step) {
        ops::Workspace ws(*plan_);
        ops::ExecContext ctx(ws, nullptr);
        ops::BlockPlan one;
        one.steps.push_back(step);
        one.steps.back().modelOutput.assign(step.outputs.size(), -1);
        try {
            ws.run(one, ctx);
        } catch (const MLModelError& e) {
            fail(op.line, e.reason());
        }
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            const int slot = step.outputs[k];
            const Tensor& t = ws.slots[static_cast<std::size_t>(slot)];
            std::shared_ptr<OwnedTensor> owned;
            if (t.buffer && t.storage() != ops::Storage::str) {
                // Adopt the result's buffer: folding holds no second copy.
                owned = OwnedTensor::view(step.outputTypes[k], t.shape, t.data, t.buffer->memory);
            } else {
                owned = OwnedTensor::make(step.outputTypes[k], t.shape);
                if (t.storage() != ops::Storage::str && t.count() > 0)
                    std::memcpy(owned->tensor.data, t.data, static_cast<std::size_t>(t.count()) * 4);
            }
            makeConstant(slot, std::move(owned));
        }
    }

    // What the state analysis needs of a top-level step.
    struct TopInfo {
        enum class Kind : std::uint8_t { other, read, write, sliceUpdate, attention, castFloat, castHalf, select, view } kind = Kind::other;
        std::string state;      // read / write: the state's name
        int data = -1;          // write: the value stored; slice_update, casts, view: x; select: b
        int update = -1;        // slice_update: update; select: a
        int query = -1, key = -1, value = -1, mask = -1;  // attention
        bool mayAlias = false;  // a result may share memory with an input
        bool hasBlocks = false;
        std::vector<int> inputs, outputs;
    };

    int argSlot(const Operation& op, const char* arg) const {
        const Argument* a = op.input(arg);
        if (!a || a->bindings.size() != 1 || !a->bindings[0].isName()) return -1;
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
            if (auto f = it->find(a->bindings[0].name); f != it->end()) return f->second;
        return -1;
    }

    // A string argument given as a literal or a constant, or "".
    std::string constText(const Operation& op, const char* arg) const {
        const Argument* a = op.input(arg);
        if (!a || a->bindings.size() != 1) return {};
        if (const auto& lit = a->bindings[0].value) return lit->payload.strings.size() == 1 ? lit->payload.strings[0] : std::string();
        const int slot = argSlot(op, arg);
        const Tensor* t = slot >= 0 ? constOf(slot) : nullptr;
        return t && t->strings && t->strings->size() == 1 ? (*t->strings)[0] : std::string();
    }

    TopInfo topInfo(const Operation& op, const PlanBuilder& b, const std::vector<int>& outSlots) const {
        TopInfo t;
        t.outputs = outSlots;
        for (int s : b.resolved)
            if (!constOf(s)) t.inputs.push_back(s);
        const std::string& ty = op.type;
        auto stateArg = [&](const char* arg) {
            const int slot = argSlot(op, arg);
            return slot >= 0 ? stateNameOf(slot) : std::string();
        };
        if (ty == "read_state") {
            t.kind = TopInfo::Kind::read;
            t.state = stateArg("input");
        } else if (ty == "write_state") {
            t.kind = TopInfo::Kind::write;
            t.state = stateArg("input");
            t.data = argSlot(op, "data");
        } else if (ty == "coreml_update_state") {
            t.kind = TopInfo::Kind::write;
            t.state = stateArg("state");
            t.data = argSlot(op, "value");
        } else if (ty == "slice_update") {
            t.kind = TopInfo::Kind::sliceUpdate;
            t.data = argSlot(op, "x");
            t.update = argSlot(op, "update");
        } else if (ty == "scaled_dot_product_attention") {
            t.kind = TopInfo::Kind::attention;
            t.query = argSlot(op, "query");
            t.key = argSlot(op, "key");
            t.value = argSlot(op, "value");
            t.mask = argSlot(op, "attn_mask");
        } else if (ty == "select") {
            t.kind = TopInfo::Kind::select;
            t.data = argSlot(op, "b");
            t.update = argSlot(op, "a");
            t.mask = argSlot(op, "cond");
        } else if (ty == "reshape" || ty == "squeeze" || ty == "expand_dims" || ty == "identity" || ty == "slice_by_size" ||
                   ty == "slice_by_index") {
            t.kind = TopInfo::Kind::view;  // a view of x when it lies together there, else a copy
            t.data = argSlot(op, "x");
        } else if (ty == "cast" && outSlots.size() == 1 && slotType(outSlots[0]).dtype == DType::fp32) {
            // A float cast to fp32 hands out its input (the cast kernel aliases it).
            const int x = argSlot(op, "x");
            if (x >= 0 && ops::storageOf(slotType(x).dtype) == ops::Storage::f32 && constText(op, "dtype") == "fp32") {
                t.kind = TopInfo::Kind::castFloat;
                t.data = x;
            }
        } else if (ty == "cast" && outSlots.size() == 1 && slotType(outSlots[0]).dtype == DType::fp16) {
            const int x = argSlot(op, "x");
            if (x >= 0 && ops::storageOf(slotType(x).dtype) == ops::Storage::f32 && constText(op, "dtype") == "fp16") {
                t.kind = TopInfo::Kind::castHalf;
                t.data = x;
            }
        }
        // Results that may share an input's memory (ExecContext::alias).
        static const char* const aliasing[] = {"reshape", "squeeze", "expand_dims", "flatten2d", "identity", "transpose",
                                               "cast", "write_state", "coreml_update_state", "slice_by_index", "slice_by_size"};
        for (const char* a : aliasing)
            if (ty == a) t.mayAlias = true;
        t.hasBlocks = !op.blocks.empty();
        if (t.hasBlocks || ty.find("list") != std::string::npos) t.mayAlias = true;
        return t;
    }

    // Load-time alias and liveness analysis of the top-level steps for the
    // state ops and slice_update, so the common key/value cache update
    // read_state -> slice_update -> write_state stops copying whole states
    // while every value keeps the contents that copying would give it.
    void analyzeStateAccess(const std::vector<bool>& isOutput) {
        auto& steps = plan_->body.steps;
        const int n = static_cast<int>(steps.size());
        if (static_cast<int>(top_.size()) != n) return;
        const auto slots = static_cast<std::size_t>(plan_->slotCount);
        std::vector<int> producer(slots, -1);
        for (int i = 0; i < n; ++i)
            for (int o : top_[static_cast<std::size_t>(i)].outputs) producer[static_cast<std::size_t>(o)] = i;
        auto lastUse = [&](int slot) {
            const auto u = static_cast<std::size_t>(slot);
            return isOutput[u] ? n : lastUse_[u];
        };
        auto nested = [&](const std::string& st) {
            return std::find(nestedStates_.begin(), nestedStates_.end(), st) != nestedStates_.end();
        };
        // slice_update into x itself when x dies at that step; the kernel
        // also checks that no other value holds x's buffer.
        for (int i = 0; i < n; ++i) {
            const TopInfo& t = top_[static_cast<std::size_t>(i)];
            if (t.kind != TopInfo::Kind::sliceUpdate || t.data < 0 || t.data == t.update) continue;
            if (constOf(t.data) || lastUse(t.data) != i) continue;
            steps[static_cast<std::size_t>(i)].inPlace = true;
        }
        // Chains: write_state(S, u) where u comes through slice_updates from
        // read_state(S) and nothing else writes S in between. The values
        // outside the updated slices are then S's own, so only the slices
        // need storing.
        auto writesBetween = [&](const std::string& st, int from, int to) {
            for (int k = from + 1; k < to; ++k) {
                const TopInfo& o = top_[static_cast<std::size_t>(k)];
                if (o.kind == TopInfo::Kind::write && o.state == st) return true;
            }
            return false;
        };
        for (int c = 0; c < n; ++c) {
            const TopInfo& w = top_[static_cast<std::size_t>(c)];
            if (w.kind != TopInfo::Kind::write || w.state.empty() || w.data < 0 || nested(w.state)) continue;
            std::vector<int> chain;
            int slot = w.data;
            int start = -1;
            while (slot >= 0) {
                const int p = producer[static_cast<std::size_t>(slot)];
                if (p < 0 || steps[static_cast<std::size_t>(p)].stateChain >= 0) break;
                const TopInfo& pt = top_[static_cast<std::size_t>(p)];
                if (pt.kind == TopInfo::Kind::read) {
                    if (pt.state == w.state) start = p;
                    break;
                }
                if (pt.kind != TopInfo::Kind::sliceUpdate) break;
                chain.push_back(p);
                slot = pt.data;
            }
            if (start < 0 || chain.empty() || writesBetween(w.state, start, c)) {
                selectChain(c, producer, isOutput, writesBetween);
                continue;
            }
            const int id = plan_->stateChainCount++;
            steps[static_cast<std::size_t>(start)].stateChain = id;
            steps[static_cast<std::size_t>(c)].stateChain = id;
            for (int p : chain) steps[static_cast<std::size_t>(p)].stateChain = id;
            // When every value of the chain is read only by the next step of
            // the chain, no whole tensor is needed: the write stores the
            // updates the slice_updates recorded.
            bool pure = true;
            auto onlyReadBy = [&](int slot, int step) {
                const auto u = static_cast<std::size_t>(slot);
                return !isOutput[u] && reads_[u] == 1 && lastUse_[u] == step;
            };
            for (std::size_t k = chain.size(); k-- > 0 && pure;) {  // chain runs from the write back to the read
                const int p = chain[k];
                const TopInfo& su = top_[static_cast<std::size_t>(p)];
                const int next = k == 0 ? c : chain[k - 1];
                pure = onlyReadBy(su.data, p) && su.update != su.data && su.outputs.size() == 1 &&
                       onlyReadBy(su.outputs[0], next) && top_[static_cast<std::size_t>(next)].data == su.outputs[0] &&
                       top_[static_cast<std::size_t>(next)].update != su.outputs[0];
            }
            for (int o : w.outputs)
                if (isOutput[static_cast<std::size_t>(o)] || reads_[static_cast<std::size_t>(o)] != 0) pure = false;
            if (pure) {
                steps[static_cast<std::size_t>(start)].stateElide = true;
                steps[static_cast<std::size_t>(c)].stateElide = true;
                for (int p : chain) steps[static_cast<std::size_t>(p)].stateElide = true;
            } else {
                shareWithAttention(id, start, chain, c, isOutput);
            }
        }
        // read_state may hand out the state's memory when no write of the
        // state comes while the value, or anything that may share its
        // memory, is still used.
        std::vector<std::vector<int>> aliasedBy(slots);  // per slot: steps whose results may share it
        for (int k = 0; k < n; ++k)
            if (top_[static_cast<std::size_t>(k)].mayAlias)
                for (int in : top_[static_cast<std::size_t>(k)].inputs) aliasedBy[static_cast<std::size_t>(in)].push_back(k);
        // Operations with blocks read values inside them that their own
        // arguments do not show: they may share anything live where they run.
        std::vector<int> blockSteps;
        for (int k = 0; k < n; ++k)
            if (top_[static_cast<std::size_t>(k)].hasBlocks)
                blockSteps.push_back(k);
        std::vector<int> reach(slots, -1);  // per slot: last step that may see its memory
        for (int i = n - 1; i >= 0; --i)
            for (int o : top_[static_cast<std::size_t>(i)].outputs) {
                int r = lastUse(o);
                for (int k : aliasedBy[static_cast<std::size_t>(o)])
                    for (int co : top_[static_cast<std::size_t>(k)].outputs) r = std::max(r, reach[static_cast<std::size_t>(co)]);
                for (int k : blockSteps)
                    if (k > i && k <= lastUse(o))
                        for (int co : top_[static_cast<std::size_t>(k)].outputs) r = std::max(r, reach[static_cast<std::size_t>(co)]);
                reach[static_cast<std::size_t>(o)] = r;
            }
        for (int i = 0; i < n; ++i) {
            const TopInfo& t = top_[static_cast<std::size_t>(i)];
            if (t.kind != TopInfo::Kind::read || t.state.empty() || nested(t.state) || t.outputs.size() != 1) continue;
            const int r = reach[static_cast<std::size_t>(t.outputs[0])];
            bool written = false;
            for (int k = i + 1; k <= std::min(r, n - 1) && !written; ++k) {
                const TopInfo& o = top_[static_cast<std::size_t>(k)];
                if (o.kind == TopInfo::Kind::write && o.state == t.state) written = true;
            }
            if (!written) steps[static_cast<std::size_t>(i)].stateView = true;
            shareReadWithAttention(i, isOutput);
        }
    }

    // write_state(S, cast_fp16(select(cond, a, cast_fp32(read_state(S))))),
    // either cast optional, with cond picking whole rows (constant along the
    // last dimension at least): outside the rows it picks the value holds
    // S's own values, so the write stores only those rows. The select still
    // makes its value (anything may read it); the cast to fp16, when only the
    // write reads it, passes the select's value on, and the write rounds
    // the rows as that cast would.
    template <class WritesBetween>
    void selectChain(int c, const std::vector<int>& producer, const std::vector<bool>& isOutput, const WritesBetween& writesBetween) {
        auto& steps = plan_->body.steps;
        const auto at = [](int slot) { return static_cast<std::size_t>(slot); };
        const auto from = [&](int slot) { return slot >= 0 ? producer[at(slot)] : -1; };
        const TopInfo& w = top_[at(c)];
        for (int o : w.outputs)
            if (isOutput[at(o)] || reads_[at(o)] != 0) return;
        int p = from(w.data);
        int castStep = -1;
        if (p >= 0 && top_[at(p)].kind == TopInfo::Kind::castHalf) {
            const int h = w.data;
            if (isOutput[at(h)] || reads_[at(h)] != 1 || top_[at(p)].outputs.size() != 1) return;
            castStep = p;
            p = from(top_[at(p)].data);
        }
        if (p < 0 || steps[at(p)].opType != "select" || steps[at(p)].stateChain >= 0) return;
        const TopInfo& sel = top_[at(p)];
        if (sel.kind != TopInfo::Kind::select || sel.outputs.size() != 1 || sel.data < 0 || sel.mask < 0 || sel.hasBlocks) return;
        int start = from(sel.data);
        if (start >= 0 && top_[at(start)].kind == TopInfo::Kind::castFloat) start = from(top_[at(start)].data);
        if (start < 0 || top_[at(start)].kind != TopInfo::Kind::read || top_[at(start)].state != w.state) return;
        if (steps[at(start)].stateChain >= 0 || top_[at(start)].outputs.size() != 1 || writesBetween(w.state, start, c)) return;
        // The select's value, and b, cover the state; cond is constant along the last dimension.
        const ValueType& state = slotType(top_[at(start)].outputs[0]);
        const ValueType& y = slotType(sel.outputs[0]);
        const ValueType& b = slotType(sel.data);
        const ValueType& cond = slotType(sel.mask);
        if (!state.isStatic() || !y.isStatic() || !b.isStatic() || !cond.isStatic() || y.dims != state.dims ||
            b.dims != state.dims || state.dims.empty() || cond.dims.size() > state.dims.size())
            return;
        if (!cond.dims.empty() && cond.dims.back() != 1) return;
        const int id = plan_->stateChainCount++;
        for (int k : {start, p, castStep, c})
            if (k >= 0) steps[at(k)].stateChain = id;
    }

    // Caches passed in and returned: an fp32 input X whose every read is a
    // line of views (reshape, squeeze, expand_dims, identity, slices) ending
    // as a select's b or a slice_update's x, each value on the line read
    // once, with the updated values reaching an output Y of X's size through
    // views and concat. A prediction binds X to Y's array (or a copy of its
    // own), so the updates write only what changes and the concat finds its
    // parts in place. An X read anywhere else keeps the copying path.
    void analyzeCacheUpdates(const std::vector<bool>& isOutput) {
        auto& steps = plan_->body.steps;
        const int n = static_cast<int>(steps.size());
        if (static_cast<int>(top_.size()) != n) return;
        const auto slots = static_cast<std::size_t>(plan_->slotCount);
        std::vector<int> producer(slots, -1);
        std::vector<std::vector<int>> readers(slots);
        for (int i = 0; i < n; ++i) {
            for (int o : top_[static_cast<std::size_t>(i)].outputs) producer[static_cast<std::size_t>(o)] = i;
            for (int in : top_[static_cast<std::size_t>(i)].inputs) readers[static_cast<std::size_t>(in)].push_back(i);
        }
        std::vector<int> inputOf(slots, -1);
        for (std::size_t k = 0; k < plan_->inputs.size(); ++k)
            if (!plan_->inputs[k].isState) inputOf[static_cast<std::size_t>(plan_->inputs[k].slot)] = static_cast<int>(k);
        const auto at = [&](int slot) { return static_cast<std::size_t>(slot); };
        const auto view = [&](int p) {
            return p >= 0 && top_[at(p)].kind == TopInfo::Kind::view && top_[at(p)].data >= 0 && top_[at(p)].outputs.size() == 1;
        };
        std::vector<std::vector<int>> updatesOf(plan_->inputs.size());
        for (int i = 0; i < n; ++i) {
            const TopInfo& t = top_[at(i)];
            const ops::Step& st = steps[at(i)];
            const bool update = (t.kind == TopInfo::Kind::select && st.opType == "select") ||
                                (t.kind == TopInfo::Kind::sliceUpdate && st.opType == "slice_update");
            if (!update || t.data < 0 || t.outputs.size() != 1 || t.data == t.update || t.data == t.mask) continue;
            if (st.stateChain >= 0 || st.inPlace || t.hasBlocks) continue;
            int v = t.data;
            while (inputOf[at(v)] < 0 && !isOutput[at(v)] && reads_[at(v)] == 1 && view(producer[at(v)]))
                v = top_[at(producer[at(v)])].data;
            if (inputOf[at(v)] >= 0) updatesOf[at(inputOf[at(v)])].push_back(i);
        }
        std::vector<char> claimed(plan_->outputs.size(), 0);
        for (std::size_t k = 0; k < plan_->inputs.size(); ++k) {
            auto& in = plan_->inputs[k];
            const auto x = at(in.slot);
            if (updatesOf[k].empty() || isOutput[x] || reads_[x] != static_cast<int>(updatesOf[k].size())) continue;
            if (ops::storageOf(in.type.dtype) != ops::Storage::f32 || !in.type.isStatic()) continue;
            // The output the updated values reach through views and concat.
            int found = -1;
            std::vector<int> todo;
            for (int u : updatesOf[k]) todo.push_back(top_[at(u)].outputs[0]);
            for (std::size_t q = 0; q < todo.size() && q < 4096 && found < 0; ++q) {
                const int v = todo[q];
                for (std::size_t o = 0; o < plan_->outputs.size() && found < 0; ++o)
                    if (plan_->outputs[o].slot == v) found = static_cast<int>(o);
                for (int r : readers[at(v)])
                    if ((view(r) && top_[at(r)].data == v) || steps[at(r)].opType == "concat")
                        for (int o : top_[at(r)].outputs) todo.push_back(o);
            }
            if (found < 0 || claimed[at(found)]) continue;
            // The updated values live in Y's memory until Y is made there;
            // whatever may share them must be read by then (Y's step may
            // write a part lying elsewhere over them).
            const int ySlot = plan_->outputs[at(found)].slot;
            const int yStep = producer[at(ySlot)];
            bool settled = yStep >= 0;
            std::vector<int> shared;
            for (int u : updatesOf[k]) shared.push_back(top_[at(u)].outputs[0]);
            for (std::size_t q = 0; q < shared.size() && settled; ++q) {
                const int v = shared[q];
                if (v == ySlot) continue;
                if (q > 4096 || isOutput[at(v)] || lastUse_[at(v)] > yStep) settled = false;
                for (int r : readers[at(v)])
                    if (r < yStep && (view(r) || top_[at(r)].mayAlias))
                        for (int o : top_[at(r)].outputs) shared.push_back(o);
            }
            if (!settled) continue;
            const ValueType& y = plan_->outputs[at(found)].type;
            if (!y.isTensor() || !y.isStatic() || ops::storageOf(y.dtype) != ops::Storage::f32 ||
                ops::Shape::of(y.dims).count() != ops::Shape::of(in.type.dims).count() || ops::Shape::of(y.dims).count() <= 0)
                continue;
            claimed[at(found)] = 1;
            in.cacheOutput = found;
            for (int u : updatesOf[k]) steps[at(u)].cacheUpdate = true;
        }
        // Any other select writes into b when b dies there (a cache read out
        // of a state, say); the kernel also checks that no other value holds
        // b's buffer.
        for (int i = 0; i < n; ++i) {
            const TopInfo& t = top_[at(i)];
            ops::Step& st = steps[at(i)];
            if (t.kind != TopInfo::Kind::select || st.opType != "select" || st.cacheUpdate || t.data < 0) continue;
            if (t.data == t.update || t.data == t.mask || constOf(t.data) || isOutput[at(t.data)] || lastUse_[at(t.data)] != i) continue;
            st.inPlace = true;
        }
    }

    // A key/value cache update whose result attention reads after the write
    // (directly or through a cast to fp32): read_state -> slice_update ->
    // write_state, then attention over the updated cache, or a matmul that
    // takes it as y. Once the write has stored the update, the state's
    // memory holds exactly that value, so the chain makes no whole tensor
    // and those steps read the state's memory in its own precision. An update the state would round makes
    // the value after all (slice_update checks it each call).
    void shareWithAttention(int id, int start, const std::vector<int>& chain, int c, const std::vector<bool>& isOutput) {
        auto& steps = plan_->body.steps;
        if (chain.size() != 1) return;
        const int p = chain[0];
        const TopInfo& su = top_[static_cast<std::size_t>(p)];
        const TopInfo& w = top_[static_cast<std::size_t>(c)];
        const TopInfo& r = top_[static_cast<std::size_t>(start)];
        if (su.outputs.size() != 1 || r.outputs.size() != 1 || su.update == su.data || w.data != su.outputs[0]) return;
        if (ops::storageOf(slotType(r.outputs[0]).dtype) != ops::Storage::f32) return;
        const int y = su.outputs[0];
        const auto uy = static_cast<std::size_t>(y);
        const auto ux = static_cast<std::size_t>(su.data);
        if (isOutput[uy] || isOutput[ux] || reads_[ux] != 1 || lastUse_[ux] != p || su.update == y) return;
        // Every other read of y, and every read of what coreml_update_state
        // returns (y itself), is attention's key or value after the write, or
        // a cast to fp32 whose result only such attention reads.
        std::vector<std::pair<int, int>> uses;  // {attention or matmul step, slot read}
        auto onlyAttention = [&](int v, int from, int otherReads) { return onlyHalfReaders(v, from, otherReads, c, isOutput, uses); };
        if (!onlyAttention(y, p, 1)) return;  // 1: the write
        for (int o : w.outputs)
            if (!onlyAttention(o, c, 0)) return;
        if (uses.empty()) return;
        int last = c;
        for (const auto& u : uses) last = std::max(last, u.first);
        const std::string& st = w.state;
        for (int k = c + 1; k <= last; ++k) {
            const TopInfo& o = top_[static_cast<std::size_t>(k)];
            if (o.kind == TopInfo::Kind::write && o.state == st) return;
        }
        steps[static_cast<std::size_t>(start)].stateElide = true;
        steps[static_cast<std::size_t>(c)].stateElide = true;
        steps[static_cast<std::size_t>(p)].stateElide = true;
        steps[static_cast<std::size_t>(p)].stateShared = true;
        giveStateMemory(uses, id);
    }

    // Whether every read of v after step `from`, but `otherReads`, is
    // attention's key or value or a matmul's y (none before step `first`),
    // or a cast to fp32 whose result only those read; collects them in `uses`.
    bool onlyHalfReaders(int v, int from, int otherReads, int first, const std::vector<bool>& isOutput,
                         std::vector<std::pair<int, int>>& uses) const {
        const auto& steps = plan_->body.steps;
        const int n = static_cast<int>(steps.size());
        auto reads = [&](int slot, int after) {
            int count = 0;
            for (int k = after + 1; k < n; ++k) {
                const TopInfo& a = top_[static_cast<std::size_t>(k)];
                int here = 0;
                if (a.kind == TopInfo::Kind::attention) {
                    if (a.query == slot || a.mask == slot) return -1;
                    here = (a.key == slot) + (a.value == slot);
                } else if (const auto* m = dynamic_cast<const ops::AttentionPartKernel*>(steps[static_cast<std::size_t>(k)].kernel);
                           m && m->kind == ops::AttentionPartKernel::Kind::matmul && a.kind == TopInfo::Kind::other) {
                    // A product over the cache as its right operand (the
                    // scores of a monitored head, say); it reads halves too.
                    if (m->x == slot) return -1;
                    here = m->y == slot;
                }
                if (here == 0) continue;
                if (k < first) return -1;
                count += here;
                uses.emplace_back(k, slot);
            }
            return count;
        };
        if (isOutput[static_cast<std::size_t>(v)]) return false;
        const int direct = reads(v, from);
        if (direct < 0) return false;
        int counted = otherReads + direct;
        for (int k = from + 1; k < n; ++k) {
            const TopInfo& t = top_[static_cast<std::size_t>(k)];
            if (t.kind != TopInfo::Kind::castFloat || t.data != v || t.outputs.size() != 1) continue;
            const int z = t.outputs[0];
            const int viaCast = reads(z, k);
            if (viaCast <= 0 || isOutput[static_cast<std::size_t>(z)] || viaCast != reads_[static_cast<std::size_t>(z)]) return false;
            ++counted;
        }
        return counted == reads_[static_cast<std::size_t>(v)];
    }

    void giveStateMemory(const std::vector<std::pair<int, int>>& uses, int id) {
        for (const auto& [k, slot] : uses) {
            auto& memory = plan_->body.steps[static_cast<std::size_t>(k)].stateMemory;
            if (std::find(memory.begin(), memory.end(), std::pair<int, int>{slot, id}) == memory.end()) memory.emplace_back(slot, id);
        }
    }

    // read_state of an fp16 state that nothing writes while its value lives
    // (the cache read again after its update, as converters write it), when
    // only attention or matmul reads it as above: a chain of the read alone,
    // whose placeholder those steps read as the state's halves.
    void shareReadWithAttention(int i, const std::vector<bool>& isOutput) {
        auto& steps = plan_->body.steps;
        const TopInfo& r = top_[static_cast<std::size_t>(i)];
        if (!steps[static_cast<std::size_t>(i)].stateView || steps[static_cast<std::size_t>(i)].stateChain >= 0 || r.outputs.size() != 1) return;
        if (slotType(r.outputs[0]).dtype != DType::fp16) return;
        std::vector<std::pair<int, int>> uses;
        if (!onlyHalfReaders(r.outputs[0], i, 0, i, isOutput, uses) || uses.empty()) return;
        const int id = plan_->stateChainCount++;
        steps[static_cast<std::size_t>(i)].stateChain = id;
        steps[static_cast<std::size_t>(i)].stateElide = true;
        giveStateMemory(uses, id);
    }

    void planConst(const Operation& op) {
        const Literal* val = op.attribute("val");
        if (!val) {
            if (const Argument* a = op.input("val"); a && a->bindings.size() == 1 && a->bindings[0].value)
                val = a->bindings[0].value.get();
        }
        if (!val) fail(op.line, "const '" + op.name() + "' has no value");
        if (op.outputs.size() != 1) fail(op.line, "const '" + op.name() + "' must have one result");
        const auto& decl = op.outputs[0].type;
        if (!decl.isTensor()) fail(op.line, "const '" + op.name() + "' must be a tensor");
        if (ops::storageOf(decl.dtype) != ops::storageOf(val->type.dtype))
            fail(op.line, "const '" + op.name() + "' declares " + decl.text() + " but holds " + val->type.text());
        auto t = consts_.load(*val);
        if (!decl.variadicRank) {
            bool ok = t->tensor.shape.rank == static_cast<int>(decl.dims.size());
            for (int d = 0; ok && d < t->tensor.shape.rank; ++d) {
                const auto want = decl.dims[static_cast<std::size_t>(d)];
                if (want >= 0 && want != t->tensor.shape[d]) ok = false;
            }
            if (!ok) fail(op.line, "const '" + op.name() + "' declares " + decl.text() + " but holds " + val->type.text());
        }
        t->tensor.dtype = decl.dtype;
        const int slot = constSlot(std::move(t), decl);
        define(op.outputs[0].name, slot, op.outputs[0].line);
    }

    const Function& fn_;
    ConstantLoader& consts_;
    const std::string& file_;
    std::unique_ptr<FunctionPlan> plan_;
    std::vector<platform::system::KeyedStringMap<int>> scopes_;
    std::vector<const Tensor*> constOf_;
    std::vector<OwnedTensor*> ownerOf_;
    std::vector<int> lastUse_;
    std::vector<int> reads_;  // per slot: arguments (top-level or nested) and block results reading it
    std::vector<char> kept_;  // per slot: read by an operation that runs at prediction time
    int currentTopStep_ = -1;
    bool topLevel_ = false;
    std::vector<TopInfo> top_;               // per top-level step
    std::vector<std::string> nestedStates_;  // states named inside nested blocks
    int blockDepth_ = 0;
};

// ---- PlanBuilder -------------------------------------------------------------

bool PlanBuilder::has(std::string_view arg) const {
    for (const auto& [k, v] : op_.inputs)
        if (k == arg) return true;
    if (arg == "name") return false;
    for (const auto& [k, v] : op_.attributes)
        if (k == arg) return true;
    return false;
}

ValueRef PlanBuilder::resolve(const Binding& b) const {
    auto& self = const_cast<PlanBuilder&>(*this);
    ValueRef v;
    if (b.isName()) {
        v.slot = p_.lookup(b.name, op_.line);
    } else {
        std::shared_ptr<OwnedTensor> t;
        t = p_.constants().load(*b.value);
        v.slot = p_.constSlot(std::move(t), b.value->type);
    }
    v.type = &p_.slotType(v.slot);
    v.constant = p_.constOf(v.slot);
    p_.use(v.slot);
    p_.noteRead(v.slot);
    self.resolved.push_back(v.slot);
    self.usedAnyInput = true;
    if (!v.constant) self.allInputsConstant = false;
    return v;
}

ValueRef PlanBuilder::dense(ValueRef v) const {
    if (v.constant && v.constant->stored && !v.constant->data) p_.densify(v.slot);
    return v;
}

ValueRef PlanBuilder::optionalInput(std::string_view arg) const { return dense(argument(arg)); }

ValueRef PlanBuilder::storedInput(std::string_view arg) const { return argument(arg); }

void PlanBuilder::provideConstant(std::size_t i, std::shared_ptr<OwnedTensor> t) {
    if (i >= op_.outputs.size()) fail("result " + std::to_string(i) + " is not declared");
    if (provided.size() < op_.outputs.size()) provided.resize(op_.outputs.size());
    t->tensor.dtype = op_.outputs[i].type.dtype;
    provided[i] = std::move(t);
}

ValueRef PlanBuilder::argument(std::string_view arg) const {
    if (auto it = attrCache_.find(arg); it != attrCache_.end()) return it->second;
    for (const auto& [k, a] : op_.inputs) {
        if (k != arg) continue;
        if (a.bindings.size() != 1) fail("argument '" + k + "' expects one value, not a tuple");
        ValueRef v = resolve(a.bindings[0]);
        attrCache_.emplace(std::string(arg), v);
        return v;
    }
    if (arg == "name") return {};
    for (const auto& [k, l] : op_.attributes) {
        if (k != arg) continue;
        ValueRef v;
        v.slot = p_.constSlot(p_.constants().load(l), l.type);
        v.type = &p_.slotType(v.slot);
        v.constant = p_.constOf(v.slot);
        const_cast<PlanBuilder&>(*this).resolved.push_back(v.slot);
        attrCache_.emplace(std::string(arg), v);
        return v;
    }
    return {};
}

std::vector<ValueRef> PlanBuilder::tuple(std::string_view arg) const {
    std::vector<ValueRef> out = storedTuple(arg);
    for (auto& v : out) v = dense(v);
    return out;
}

std::vector<ValueRef> PlanBuilder::storedTuple(std::string_view arg) const {
    std::vector<ValueRef> out;
    for (const auto& [k, a] : op_.inputs) {
        if (k != arg) continue;
        for (const auto& b : a.bindings) out.push_back(resolve(b));
        return out;
    }
    fail("missing argument '" + std::string(arg) + "'");
}

const ValueType& PlanBuilder::outputType(std::size_t i) const {
    if (i >= op_.outputs.size()) fail("result " + std::to_string(i) + " is not declared");
    return op_.outputs[i].type;
}

const ops::BlockPlan& PlanBuilder::block(std::size_t i) {
    if (i >= op_.blocks.size()) fail("block " + std::to_string(i) + " is missing");
    if (auto it = blocks_.find(i); it != blocks_.end()) return *it->second;
    const auto& bp = p_.planBlock(op_.blocks[i]);
    allInputsConstant = false;
    blocks_[i] = &bp;
    return bp;
}

const Tensor& PlanBuilder::keep(std::shared_ptr<OwnedTensor> t) { return p_.keep(std::move(t)); }
void PlanBuilder::keepLazy(std::shared_ptr<const ops::LazyLayout> layout) { p_.keepLazy(std::move(layout)); }

std::function<void()> PlanBuilder::pageRelease(const ValueRef& v) const {
    const OwnedTensor* o = v.constant ? p_.ownerOf(v.slot) : nullptr;
    if (!o || !o->mappedFrom || v.constant != &o->tensor || !o->tensor.data || o->tensor.count() <= 0) return {};
    BlobFile::Blob b;
    b.data = static_cast<const std::byte*>(o->tensor.data);
    b.size = static_cast<std::uint64_t>(o->tensor.count()) * 4;  // fp32, the only form viewed in place
    return [file = o->mappedFrom, b] { file->releaseBlob(b); };
}

std::string PlanBuilder::stateName(const ValueRef& v) const {
    if (v.slot < 0) return {};
    std::string name = p_.stateNameOf(v.slot);
    p_.noteStateUse(name);
    return name;
}

void PlanBuilder::raise(const std::string& reason) const {
    p_.fail(op_.line, "operation '" + name_ + "' (" + op_.type + "): " + reason);
}

}  // namespace

std::unique_ptr<FunctionPlan> planFunction(const Function& function, ConstantLoader& constants,
                                           const std::string& milFile) {
    Planner p(function, constants, milFile);
    return p.run();
}

}  // namespace ml::mil
