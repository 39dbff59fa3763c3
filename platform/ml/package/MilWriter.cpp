/*
 * Turns a mil::Program into text by recursion over its structure. writeMilText prints the header
 * and each function, then block and operation call each other for bodies and nested blocks,
 * appending to one output string. The types and constants inside them come from typeText,
 * literalText and payloadText, which return strings. A payload does not know its own type, so the
 * type is handed down beside it and decides between bare and bracketed values and how numbers
 * look. The program is only read.
 */
#include "platform/ml/package/MilWriter.hpp"

#include <cmath>
#include <cstdio>

namespace ml::package {

namespace {

using mil::Payload;
using mil::ValueType;

// A variadic rank hides the dims altogether, and a negative dim prints as a question mark. For
// example {1, -1, 8} gives [1, ?, 8], and a scalar, which has no dims, gives [].
std::string dims(const ValueType& t) {
    if (t.variadicRank) return "[*]";
    std::string s = "[";
    for (std::size_t i = 0; i < t.dims.size(); ++i) {
        if (i) s += ", ";
        s += t.dims[i] < 0 ? std::string("?") : std::to_string(t.dims[i]);
    }
    return s + "]";
}

std::string typeText(const ValueType& t) {
    switch (t.kind) {
        case ValueType::Kind::tensor: return "tensor<" + std::string(mil::dtypeToken(t.dtype)) + ", " + dims(t) + ">";
        case ValueType::Kind::state: return "state<" + (t.children.empty() ? std::string("?") : typeText(t.children[0])) + ">";
        case ValueType::Kind::list:
            return "list<" + (t.children.empty() ? std::string("?") : typeText(t.children[0])) + ", " +
                   (t.listLength < 0 ? std::string("?") : std::to_string(t.listLength)) + ">";
        case ValueType::Kind::tuple: {
            std::string s = "tuple<";
            for (std::size_t i = 0; i < t.children.size(); ++i) s += (i ? ", " : "") + typeText(t.children[i]);
            return s + ">";
        }
        case ValueType::Kind::dict:
            // A missing key or value type is printed as a scalar string tensor, so the dict still
            // shows two types.
            return "dict<" + (t.children.size() > 0 ? typeText(t.children[0]) : std::string("tensor<string, []>")) + ", " +
                   (t.children.size() > 1 ? typeText(t.children[1]) : std::string("tensor<string, []>")) + ">";
    }
    return "?";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up are not taken for control
    // characters and pass through unchanged. It also keeps c >> 4 within the 16 hex digits: 0x1b
    // becomes \x1b.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string number(double v, mil::DType t) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (t == mil::DType::boolean) return v != 0 ? "true" : "false";
    // Below 9.0e15 a double still holds every integer exactly (the limit is 2^53, about 9.007e15),
    // so the cast loses nothing and the value prints without an exponent. Larger or fractional
    // values go on to the general format.
    if (!mil::isFloat(t) && std::fabs(v) < 9.0e15 && v == std::floor(v)) return std::to_string(static_cast<long long>(v));
    char buf[40];
    // 17 significant digits are enough to read any double back to the same value, and 40
    // characters hold the longest such output.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string payloadText(const Payload& p, const ValueType& t);

std::string literalText(const mil::Literal& l) { return typeText(l.type) + "(" + payloadText(l.payload, l.type) + ")"; }

std::string payloadText(const Payload& p, const ValueType& t) {
    switch (p.kind) {
        case Payload::Kind::none: return {};
        case Payload::Kind::blob:
            return "BLOBFILE(path = tensor<string, []>(" + quoted(p.blob.path) + "), offset = tensor<uint64, []>(" +
                   std::to_string(p.blob.offset) + "))";
        case Payload::Kind::value: return p.value ? literalText(*p.value) : std::string();
        case Payload::Kind::tuple: {
            std::string s = "(";
            // The items get the type of the whole tuple, which matters little for items of kind
            // value: those print through literalText with the type they carry.
            for (std::size_t i = 0; i < p.items.size(); ++i) s += (i ? ", " : "") + payloadText(p.items[i], t);
            return s + ")";
        }
        case Payload::Kind::dict: {
            std::string s = "{";
            // Items alternate key, value, so the loop steps by two and prints each pair in its own
            // braces.
            for (std::size_t i = 0; i + 1 < p.items.size(); i += 2)
                s += (i ? ", " : "") + std::string("{") + payloadText(p.items[i], t) + ", " + payloadText(p.items[i + 1], t) + "}";
            return s + "}";
        }
        case Payload::Kind::strings:
            if (t.isTensor() && t.dims.empty() && p.strings.size() == 1) return quoted(p.strings[0]);
            {
                std::string s = "[";
                for (std::size_t i = 0; i < p.strings.size(); ++i) s += (i ? ", " : "") + quoted(p.strings[i]);
                return s + "]";
            }
        case Payload::Kind::numbers:
            // Empty dims alone do not prove a scalar, since a variadic type may have none either.
            // A lone 3 prints as 3 for shape [] but as [3] for shape [1]. Higher ranks print one
            // flat list, as the shape is already in the type.
            if (t.isTensor() && t.dims.empty() && !t.variadicRank && p.numbers.size() == 1) return number(p.numbers[0], t.dtype);
            {
                std::string s = "[";
                for (std::size_t i = 0; i < p.numbers.size(); ++i) s += (i ? ", " : "") + number(p.numbers[i], t.dtype);
                return s + "]";
            }
    }
    return {};
}

std::string attributesText(const std::vector<std::pair<std::string, mil::Literal>>& attrs) {
    std::string s = "[";
    for (std::size_t i = 0; i < attrs.size(); ++i) s += (i ? ", " : "") + attrs[i].first + " = " + literalText(attrs[i].second);
    return s + "]";
}

void block(const mil::Block& b, int indent, std::string& out);

void operation(const mil::Operation& op, int indent, std::string& out) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    out += pad;
    // An operation without outputs starts directly with its type name, with no equals sign.
    if (op.outputs.size() == 1) {
        out += typeText(op.outputs[0].type) + " " + op.outputs[0].name + " = ";
    } else if (op.outputs.size() > 1) {
        out += "(";
        for (std::size_t i = 0; i < op.outputs.size(); ++i) out += (i ? ", " : "") + typeText(op.outputs[i].type) + " " + op.outputs[i].name;
        out += ") = ";
    }
    out += op.type + "(";
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
        const auto& [name, arg] = op.inputs[i];
        out += (i ? ", " : "") + name + " = ";
        // A literal takes precedence over a name when a binding has both.
        auto binding = [](const mil::Binding& b) { return b.value ? literalText(*b.value) : b.name; };
        // The isTuple flag keeps the parentheses around a tuple of one element, and an argument
        // with no bindings prints as ().
        if (arg.bindings.size() == 1 && !arg.isTuple) {
            out += binding(arg.bindings[0]);
        } else {
            out += "(";
            for (std::size_t k = 0; k < arg.bindings.size(); ++k) out += (k ? ", " : "") + binding(arg.bindings[k]);
            out += ")";
        }
    }
    out += ")";
    if (!op.attributes.empty()) out += attributesText(op.attributes);
    for (const auto& b : op.blocks) {
        // Each nested block starts on its own line with its typed inputs in front. The indent
        // passed on matches the four extra spaces, so its closing brace lines up with that line.
        out += "\n" + pad + "    (";
        for (std::size_t i = 0; i < b.inputs.size(); ++i) out += (i ? ", " : "") + typeText(b.inputs[i].type) + " " + b.inputs[i].name;
        out += ") ";
        block(b, indent + 4, out);
    }
    out += ";\n";
}

// Continues the caller's line with the opening brace and ends without a newline, so that the
// caller can add what follows, such as the semicolon.
void block(const mil::Block& b, int indent, std::string& out) {
    out += "{\n";
    for (const auto& op : b.operations) operation(op, indent + 4, out);
    out += std::string(static_cast<std::size_t>(indent), ' ') + "} -> (";
    for (std::size_t i = 0; i < b.outputs.size(); ++i) out += (i ? ", " : "") + b.outputs[i];
    out += ")";
}

}  // namespace

std::string writeMilText(const mil::Program& program) {
    std::string out = "program(" + std::to_string(program.versionMajor) + "." + std::to_string(program.versionMinor) + ")\n";
    if (!program.attributes.empty()) out += attributesText(program.attributes) + "\n";
    out += "{\n";
    for (const auto& f : program.functions) {
        out += "    func " + f.name + "<" + f.opsetTag + ">(";
        for (std::size_t i = 0; i < f.inputs.size(); ++i) out += (i ? ", " : "") + typeText(f.inputs[i].type) + " " + f.inputs[i].name;
        out += ")";
        if (!f.attributes.empty()) out += " " + attributesText(f.attributes);
        out += " ";
        // Indent 4 puts the closing brace of the body under the func keyword.
        block(f.body, 4, out);
        out += ";\n";
    }
    out += "}\n";
    return out;
}

}  // namespace ml::package
