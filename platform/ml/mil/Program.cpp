/*
 * Answers questions about a parsed program: whether a type's sizes are all known, how it reads as
 * text, and which argument, attribute or function bears a name. Lookups return the first match, or
 * null, as a pointer into the program's own vectors, valid only while that vector is unchanged.
 */
#include "platform/ml/mil/Program.hpp"

namespace ml::mil {

bool ValueType::isStatic() const noexcept {
    if (variadicRank) return false;
    for (auto d : dims)
        if (d < 0) return false;
    // A state wrapping a tensor of dims [1, -1] fails here, even with no dims of its own.
    for (const auto& c : children)
        if (!c.isStatic()) return false;
    return true;
}

std::string ValueType::text() const {
    auto dimsText = [&] {
        if (variadicRank) return std::string("[*]");
        // A scalar gives "[]"; dims {2, -1, 8} give "[2, ?, 8]".
        std::string s = "[";
        for (std::size_t i = 0; i < dims.size(); ++i) {
            if (i) s += ", ";
            s += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
        }
        return s + "]";
    };
    switch (kind) {
        case Kind::tensor: return "tensor<" + std::string(dtypeToken(dtype)) + ", " + dimsText() + ">";
        case Kind::state: return "state<" + (children.empty() ? std::string() : children[0].text()) + ">";
        case Kind::list: return "list<" + (children.empty() ? std::string() : children[0].text()) + ">";
        case Kind::tuple: return "tuple<...>";
        case Kind::dict: return "dict<...>";
    }
    return "?";
}

const Argument* Operation::input(const std::string& n) const {
    for (const auto& [k, v] : inputs)
        if (k == n) return &v;
    return nullptr;
}

const Literal* Operation::attribute(const std::string& n) const {
    for (const auto& [k, v] : attributes)
        if (k == n) return &v;
    return nullptr;
}

std::string Operation::name() const {
    // A "name" that holds no string is passed over as if absent; an op without outputs falls back
    // to its type.
    if (const Literal* l = attribute("name"); l && l->payload.kind == Payload::Kind::strings && !l->payload.strings.empty())
        return l->payload.strings[0];
    return outputs.empty() ? type : outputs[0].name;
}

const Function* Program::function(const std::string& n) const {
    for (const auto& f : functions)
        if (f.name == n) return &f;
    return nullptr;
}

}  // namespace ml::mil
