/*
 * Assembles a compiled Core ML model folder for tests from calls that each add a piece of a
 * program. Inputs, constants and operations append text to the function given by fn() and return a
 * MilValue, whose name later statements use, so a value has to be made before it is used. Larger
 * constants go through blob() into one weight image shared by all functions, and the text keeps
 * only their offset. write() then renders the collected state as MIL text, weights, description
 * stubs and optional metadata, without changing the writer.
 */
#include "tests/support/ModelWriter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/accel/Half.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// `code` is the number put into a blob's record and `bits` the packed width of one element, from
// which blob() works out the expected byte count.
struct BlobType {
    const char* dtype;
    std::uint32_t code;
    int bits;
};
constexpr BlobType kBlobTypes[] = {
    {"fp16", 1, 16}, {"fp32", 2, 32},  {"uint8", 3, 8},  {"int8", 4, 8},   {"bf16", 5, 16},  {"int16", 6, 16},
    {"uint16", 7, 16}, {"int4", 8, 4}, {"uint1", 9, 1},  {"uint2", 10, 2}, {"uint4", 11, 4}, {"uint3", 12, 3},
    {"uint6", 13, 6},  {"int32", 14, 32}, {"uint32", 15, 32},
};

const BlobType& blobType(const std::string& dtype) {
    for (const auto& t : kBlobTypes)
        if (dtype == t.dtype) return t;
    // Types missing from the table, such as bool and string, can be written as inline constants
    // only.
    throw std::invalid_argument("no blob type for " + dtype);
}

// Callers widen floats to double first, and the shortest text that restores the double also
// restores the float: 0.1f prints as 0.10000000149011612.
std::string number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    return s;
}

std::string dimsText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        // A negative size means an unknown dimension: {-1, 80} becomes "[?, 80]".
        s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
    }
    return s + "]";
}

std::int64_t countOf(const std::vector<std::int64_t>& shape) {
    // An empty shape leaves the product at 1, so a scalar takes exactly one value.
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Nested list text of `values` for `shape`.
template <class V>
std::string nested(const std::vector<V>& values, const std::vector<std::int64_t>& shape, std::size_t dim, std::size_t& at) {
    // `at` is one cursor shared by the whole recursion, so the values are used up in row-major
    // order: a to f with shape {2, 3} give [[a, b, c], [d, e, f]].
    if (shape.empty()) return number(static_cast<double>(values.at(at++)));
    std::string s = "[";
    for (std::int64_t i = 0; i < shape[dim]; ++i) {
        if (i) s += ", ";
        if (dim + 1 == shape.size()) s += number(static_cast<double>(values.at(at++)));
        else s += nested(values, shape, dim + 1, at);
    }
    return s + "]";
}

// Compares the counts before the walk, because nested() stops once the shape is filled and would
// drop surplus values unnoticed.
template <class V>
std::string payloadOf(const std::vector<V>& values, const std::vector<std::int64_t>& shape) {
    std::size_t at = 0;
    if (static_cast<std::int64_t>(values.size()) != countOf(shape)) throw std::invalid_argument("value count does not match the shape");
    return nested(values, shape, 0, at);
}

// Both helpers overwrite bytes that must already exist, in the host's byte order; they do not
// extend the string.
void putU32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
void putU64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

int specVersion(const std::string& opset) {
    if (opset == "ios15") return 6;
    if (opset == "ios16") return 7;
    if (opset == "ios17") return 8;
    return 9;
}

std::string featureDataType(const std::string& dtype) {
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp32") return "Float32";
    if (dtype == "int8") return "Int8";
    return "Int32";
}

}  // namespace

std::string fp16Bytes(const std::vector<float>& values) {
    std::string s(values.size() * 2, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = platform::accel::floatToHalf(values[i]);
        std::memcpy(s.data() + 2 * i, &h, 2);
    }
    return s;
}

std::string fp32Bytes(const std::vector<float>& values) {
    std::string s(values.size() * 4, '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(s.data(), values.data(), s.size());
    return s;
}

// Packs from the lowest bit up, and a value may straddle two bytes: {1, 2, 3} at 3 bits fills bits
// 0-8 and gives 0xD1 0x00. The mask keeps the low bits of negative values, so -1 at 4 bits is 0xF.
// `bits` must stay below 32, as the mask is made by a 32-bit shift.
std::string packBits(const std::vector<std::int32_t>& values, int bits) {
    std::string s((values.size() * static_cast<std::size_t>(bits) + 7) / 8, '\0');
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(values[i]) & mask;
        for (int b = 0; b < bits; ++b) {
            const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
            if (v & (1u << b)) s[bit / 8] = static_cast<char>(static_cast<unsigned char>(s[bit / 8]) | (1u << (bit % 8)));
        }
    }
    return s;
}

// The weight image opens with a 64-byte header whose first word counts the blobs, so the first
// record starts at offset 64. "main" is opened here, so values can be added straight away.
ModelWriter::ModelWriter(std::string opset, Style style) : opset_(std::move(opset)), style_(style) {
    weights_.assign(64, '\0');
    putU32(weights_, 4, 2);  // storage version
    beginFunction("main", opset_);
}

// An empty opset takes the writer's own. The function added first stays at the front of the list,
// and it is the one metadataJson() and the description stub describe.
void ModelWriter::beginFunction(const std::string& name, const std::string& opset) {
    Function f;
    f.name = name;
    f.opset = opset.empty() ? opset_ : opset;
    functions_.push_back(std::move(f));
}

// Only the modern style writes a scalar as a bare type: fp32 there, tensor<fp32, []> in the
// classic style.
std::string ModelWriter::typeText(const std::string& dtype, const std::vector<std::int64_t>& shape, Style style) {
    if (shape.empty() && style == Style::modern) return dtype;
    return "tensor<" + dtype + ", " + dimsText(shape) + ">";
}

// Gives a typed literal, string("x") or tensor<string, []>("x") by style. Quotes and backslashes
// are escaped, as they would otherwise end or alter the literal.
std::string ModelWriter::str(const std::string& s) const {
    std::string esc;
    for (char c : s) {
        if (c == '"' || c == '\\') esc.push_back('\\');
        esc.push_back(c);
    }
    return typeText("string", {}, style_) + "(\"" + esc + "\")";
}

// Shares its counter with the "v_" names of opN(), and the count runs on across functions, so
// generated names do not repeat. Names picked by callers are not compared with them.
std::string ModelWriter::nextName() { return "c_" + std::to_string(counter_++); }

MilValue ModelWriter::input(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape) {
    MilValue v{name, dtype, std::move(shape)};
    // Parameters use the classic type text in both styles, so a scalar input is a rank-0 tensor
    // even in a modern program.
    fn().params.push_back(typeText(dtype, v.shape, Style::classic) + " " + name);
    fn().inputs.push_back(v);
    return v;
}

MilValue ModelWriter::stateInput(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape) {
    MilValue v{name, dtype, std::move(shape)};
    fn().params.push_back("state<" + typeText(dtype, v.shape, Style::classic) + "> " + name);
    fn().states.push_back(name);
    return v;
}

// Appends a 64-byte record and then the data, and returns the expression that refers to it. The
// offset in the text is that of the record; the record itself holds the offset of the data. A
// first blob of ten fp32 values has its record at 64 and its data at 128-167, and the next record
// starts at 192. Data is only appended, so offsets handed out earlier stay valid.
std::string ModelWriter::blob(const std::string& dtype, std::int64_t count, const std::string& bytes) {
    const BlobType& t = blobType(dtype);
    const std::uint64_t bitsTotal = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(t.bits);
    if (bytes.size() != (bitsTotal + 7) / 8) throw std::invalid_argument("blob bytes do not match the shape");
    while (weights_.size() % 64) weights_.push_back('\0');
    const std::size_t meta = weights_.size();
    weights_.append(64, '\0');
    putU32(weights_, meta, 0xDEADBEEFu);
    putU32(weights_, meta + 4, t.code);
    putU64(weights_, meta + 8, bytes.size());
    putU64(weights_, meta + 16, meta + 64);
    // Counts the unused bits in the last byte: three uint3 values take 9 bits in 2 bytes and leave
    // 7. The outer % 8 turns 8 into 0 when the data ends on a whole byte.
    putU64(weights_, meta + 24, (8 - bitsTotal % 8) % 8);
    weights_ += bytes;
    // The count lives only in the image's header, where write() reads it to decide whether a
    // weight file is needed.
    std::uint32_t count32;
    std::memcpy(&count32, weights_.data(), 4);
    putU32(weights_, 0, count32 + 1);
    return "BLOBFILE(path = " + str("@model_path/weights/weight.bin") + ", offset = " +
           (style_ == Style::modern ? "uint64(" : "tensor<uint64, []>(") + std::to_string(meta) + "))";
}

// `payload` goes in as it stands, either literal text or a BLOBFILE expression. A modern scalar
// reads: fp32 c_0 = const()[name = string("c_0"), val = fp32(0.5)];
MilValue ModelWriter::inlineConst(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                  const std::string& payload) {
    MilValue v{name, dtype, std::move(shape)};
    const std::string t = typeText(dtype, v.shape, style_);
    fn().body.push_back(t + " " + name + " = const()[name = " + str(name) + ", val = " + t + "(" + payload + ")];");
    return v;
}

MilValue ModelWriter::constant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                               const std::vector<float>& values) {
    // Needed here because the blob path does not pass through payloadOf(), and blob() is given the
    // number of values rather than the shape.
    if (static_cast<std::int64_t>(values.size()) != countOf(shape)) throw std::invalid_argument("value count does not match the shape");
    // Float lists of ten or more go to the weight file and shorter ones are spelled out in the
    // text, so a test can reach either storage form by its choice of size.
    if (values.size() >= 10 && (dtype == "fp32" || dtype == "fp16")) {
        const std::string bytes = dtype == "fp32" ? fp32Bytes(values) : fp16Bytes(values);
        return inlineConst(name, dtype, std::move(shape), blob(dtype, static_cast<std::int64_t>(values.size()), bytes));
    }
    return inlineConst(name, dtype, shape, payloadOf(values, shape));
}

MilValue ModelWriter::constantInts(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                   const std::vector<std::int32_t>& values) {
    return inlineConst(name, dtype, shape, payloadOf(values, shape));
}

MilValue ModelWriter::blobConstant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                   const std::string& bytes) {
    // Counted before the shape is moved: the order in which arguments are evaluated is
    // unspecified, so countOf() inside the call could see an emptied vector.
    const std::int64_t n = countOf(shape);
    return inlineConst(name, dtype, std::move(shape), blob(dtype, n, bytes));
}

// Quantises each row of the first axis with its own scale and a zero point of 0. A row {0.5,
// -1.27} has scale 1.27 / 127 = 0.01 and is stored as 50 and -127. `dequantised`, when given,
// receives scale times stored value, the rounded weights a test should compare with instead of its
// originals.
MilValue ModelWriter::int8Weight(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                                 std::vector<float>* dequantised) {
    const std::int64_t rows = shape.empty() ? 1 : shape[0];
    const std::size_t cols = rows > 0 ? values.size() / static_cast<std::size_t>(rows) : 0;
    std::string q(values.size(), '\0');
    std::vector<float> scale(static_cast<std::size_t>(rows));
    if (dequantised) dequantised->assign(values.size(), 0.0f);
    for (std::size_t r = 0; r < scale.size(); ++r) {
        float m = 0;
        for (std::size_t c = 0; c < cols; ++c) m = std::max(m, std::fabs(values[r * cols + c]));
        // A row of zeros takes scale 1, which avoids dividing by zero. Otherwise the largest
        // magnitude maps to 127, so the rounded values fit int8.
        scale[r] = m > 0 ? m / 127.0f : 1.0f;
        for (std::size_t c = 0; c < cols; ++c) {
            const auto v = static_cast<std::int8_t>(std::lround(values[r * cols + c] / scale[r]));
            q[r * cols + c] = static_cast<char>(v);
            if (dequantised) (*dequantised)[r * cols + c] = scale[r] * static_cast<float>(v);
        }
    }
    const auto qv = blobConstant(name + "_q", "int8", shape, q);
    const auto sv = constant(name + "_s", "fp32", {rows}, scale);
    const auto zv = constantInts(name + "_z", "int8", {rows}, std::vector<std::int32_t>(scale.size(), 0));
    // scalarInt(0) is evaluated before op() runs, so the axis constant's statement stands ahead of
    // the line that uses it.
    return op("constexpr_affine_dequantize", {{"quantized_data", qv}, {"zero_point", zv}, {"scale", sv}, {"axis", scalarInt(0)}},
              "fp32", std::move(shape), name);
}

// The short forms from here to string() take generated names. Lists become rank 1 and single
// values rank 0; long float lists still go to the weight file through constant().
MilValue ModelWriter::floats(const std::vector<float>& values) {
    return constant(nextName(), "fp32", {static_cast<std::int64_t>(values.size())}, values);
}
MilValue ModelWriter::ints(const std::vector<std::int32_t>& values) {
    return constantInts(nextName(), "int32", {static_cast<std::int64_t>(values.size())}, values);
}
MilValue ModelWriter::scalar(float v) { return inlineConst(nextName(), "fp32", {}, number(v)); }
MilValue ModelWriter::scalarInt(std::int32_t v) { return inlineConst(nextName(), "int32", {}, std::to_string(v)); }
MilValue ModelWriter::boolean(bool v) { return inlineConst(nextName(), "bool", {}, v ? "true" : "false"); }
MilValue ModelWriter::bools(const std::vector<bool>& values) {
    // Spelled out here because payloadOf() would print booleans as numbers.
    std::string p = "[";
    for (std::size_t i = 0; i < values.size(); ++i) p += (i ? ", " : "") + std::string(values[i] ? "true" : "false");
    return inlineConst(nextName(), "bool", {static_cast<std::int64_t>(values.size())}, p + "]");
}
MilValue ModelWriter::string(const std::string& v) {
    std::string esc;
    for (char c : v) {
        if (c == '"' || c == '\\') esc.push_back('\\');
        esc.push_back(c);
    }
    // Passes only the quoted text, since inlineConst() adds the type around it; the result of
    // str() would carry the type twice.
    return inlineConst(nextName(), "string", {}, "\"" + esc + "\"");
}

// Writes one statement whose result names come from the shared counter. Several results are put in
// parentheses, one stands alone, and with none the left side is left out and the statement is
// named after the operation type.
std::vector<MilValue> ModelWriter::opN(const std::string& type, const std::vector<Arg>& args,
                                       const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& outputs) {
    std::vector<MilValue> outs;
    std::string results;
    for (const auto& [dtype, shape] : outputs) {
        MilValue v{"v_" + std::to_string(counter_++), dtype, shape};
        if (!results.empty()) results += ", ";
        results += typeText(dtype, shape, style_) + " " + v.name;
        outs.push_back(v);
    }
    std::string argText;
    for (const auto& a : args) {
        if (!argText.empty()) argText += ", ";
        argText += a.name + " = ";
        // A tuple keeps its parentheses even with one value. A plain argument uses its first
        // value, and at() throws when it has none.
        if (a.tuple) {
            argText += "(";
            for (std::size_t i = 0; i < a.values.size(); ++i) argText += (i ? ", " : "") + a.values[i].name;
            argText += ")";
        } else {
            argText += a.values.at(0).name;
        }
    }
    const std::string opName = (outs.empty() ? type : outs[0].name) + "_op";
    std::string lhs = outs.empty() ? "" : (outs.size() > 1 ? "(" + results + ") = " : results + " = ");
    fn().body.push_back(lhs + type + "(" + argText + ")[name = " + str(opName) + "];");
    return outs;
}

MilValue ModelWriter::op(const std::string& type, const std::vector<Arg>& args, const std::string& dtype,
                         std::vector<std::int64_t> shape, const std::string& outName) {
    auto outs = opN(type, args, {{dtype, shape}});
    if (!outName.empty()) {
        // Rename the result: rewrite the statement just written.
        std::string& line = fn().body.back();
        // The spaces and the equals sign keep " v_3 = " from matching v_30 or the operation name
        // "v_3_op", which keeps the generated name. The result stands before the arguments, so the
        // first match is the left side.
        const std::string from = " " + outs[0].name + " = ";
        line.replace(line.find(from), from.size(), " " + outName + " = ");
        outs[0].name = outName;
    }
    return outs[0];
}

void ModelWriter::statement(const std::string& line) { fn().body.push_back(line); }
// The order of these calls is the order of the results in the function's return list and in the
// metadata.
void ModelWriter::output(const MilValue& v) { fn().outputs.push_back(v); }

// The lower bounds also serve as the input's default shape in milText().
void ModelWriter::rangeDims(const std::string& input, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    fn().ranges[input] = ranges;
}
// The first shape becomes the default, so `shapes` must not be empty: milText() calls front() on
// it.
void ModelWriter::enumeratedShapes(const std::string& input, const std::vector<std::vector<std::int64_t>>& shapes) {
    fn().enumerated[input] = shapes;
}
void ModelWriter::optionalInput(const std::string& input, double defaultValue) { optional_[input] = defaultValue; }
void ModelWriter::userMetadata(const std::string& key, const std::string& value) { userMetadata_[key] = value; }

std::string ModelWriter::milText() const {
    std::string s = style_ == Style::modern ? "program(1.3)\n" : "program(1.0)\n";
    const std::string st = style_ == Style::modern ? "string" : "tensor<string, []>";
    s += "[buildInfo = dict<" + st + ", " + st + ">({{\"coremlc-component-MIL\", \"3405.2.1\"}, {\"coremltools-version\", \"8.0\"}})]\n{\n";
    for (const auto& f : functions_) {
        s += "    func " + f.name + "<" + f.opset + ">(";
        for (std::size_t i = 0; i < f.params.size(); ++i) s += (i ? ", " : "") + f.params[i];
        s += ")";
        if (!f.ranges.empty() || !f.enumerated.empty()) {
            // FlexibleShapeInformation: default shapes, then ranges or enumerated shapes.
            auto shapeOf = [&](const std::string& name) {
                std::vector<std::int64_t> d;
                // An input with both kinds of flexibility takes its default from the enumerated
                // shapes.
                if (auto it = f.enumerated.find(name); it != f.enumerated.end()) return it->second.front();
                if (auto it = f.ranges.find(name); it != f.ranges.end())
                    for (const auto& r : it->second) d.push_back(r.first);
                return d;
            };
            std::string defaults, sections;
            for (const auto& in : f.inputs)
                if (f.ranges.count(in.name) || f.enumerated.count(in.name))
                    defaults += std::string(defaults.empty() ? "" : ", ") + "{\"" + in.name + "\", " + dimsText(shapeOf(in.name)) + "}";
            std::string ranges;
            for (const auto& [name, rs] : f.ranges) {
                std::string r = "[";
                for (std::size_t i = 0; i < rs.size(); ++i)
                    r += (i ? ", " : "") + std::string("[") + std::to_string(rs[i].first) + ", " + std::to_string(rs[i].second) + "]";
                ranges += std::string(ranges.empty() ? "" : ", ") + "{\"" + name + "\", " + r + "]}";
            }
            std::string enums;
            for (const auto& [name, shapes] : f.enumerated)
                for (std::size_t k = 0; k < shapes.size(); ++k)
                    enums += std::string(enums.empty() ? "" : ", ") + "{\"" + name + "_" + std::to_string(k) + "\", {{\"" + name +
                             "\", " + dimsText(shapes[k]) + "}}}";
            // For an input x with ranges 1-1 and 1-512 this gives ("DefaultShapes", {{"x", [1,
            // 1]}}), ("RangeDims", {{"x", [[1, 1], [1, 512]]}}). Enumerated shapes are keyed by
            // input name and position, such as "x_0".
            sections = "(\"DefaultShapes\", {" + defaults + "})";
            if (!ranges.empty()) sections += ", (\"RangeDims\", {" + ranges + "})";
            if (!enums.empty()) sections += ", (\"EnumeratedShapes\", {" + enums + "})";
            s += " [FlexibleShapeInformation = tuple<tuple<" + st + ", dict<" + st + ", tensor<int32, [?]>>>>((" + sections + "))]";
        }
        s += " {\n";
        for (const auto& line : f.body) s += "        " + line + "\n";
        s += "    } -> (";
        for (std::size_t i = 0; i < f.outputs.size(); ++i) s += (i ? ", " : "") + f.outputs[i].name;
        s += ");\n";
    }
    s += "}\n";
    return s;
}

std::string ModelWriter::weightFile() const { return weights_; }

std::string ModelWriter::metadataJson() const {
    const Function& f = functions_.front();
    auto feature = [&](const MilValue& v, bool isInput) {
        nlohmann::ordered_json e;
        std::vector<std::int64_t> shape = v.shape;
        // The metadata shows concrete sizes only: an unknown dimension is listed as 1 and a scalar
        // as shape [1]. An fp32 value of {-1, 80} is formatted as "MultiArray (Float32 1 × 80)".
        for (auto& d : shape)
            if (d < 0) d = 1;
        if (shape.empty()) shape = {1};
        std::string shapeText = "[", formatted = "MultiArray (" + featureDataType(v.dtype);
        for (std::size_t i = 0; i < shape.size(); ++i) {
            shapeText += (i ? ", " : "") + std::to_string(shape[i]);
            formatted += (i ? " \u00d7 " : " ") + std::to_string(shape[i]);
        }
        shapeText += "]";
        formatted += ")";
        // The isInput test matters when an output shares its name with a flexible or optional
        // input; the output must not inherit those settings.
        const bool flexible = isInput && (f.ranges.count(v.name) || f.enumerated.count(v.name));
        e["hasShapeFlexibility"] = flexible ? "1" : "0";
        e["isOptional"] = isInput && optional_.count(v.name) ? "1" : "0";
        e["dataType"] = featureDataType(v.dtype);
        e["formattedType"] = formatted;
        e["shortDescription"] = "";
        e["shape"] = shapeText;
        e["name"] = v.name;
        e["type"] = "MultiArray";
        if (isInput && optional_.count(v.name)) e["defaultValue"] = optional_.at(v.name);
        if (auto it = f.ranges.find(v.name); isInput && it != f.ranges.end()) {
            std::string r = "[";
            for (std::size_t i = 0; i < it->second.size(); ++i)
                r += (i ? ", " : "") + std::string("[") + std::to_string(it->second[i].first) + ", " + std::to_string(it->second[i].second) + "]";
            e["shapeRange"] = r + "]";
        }
        if (auto it = f.enumerated.find(v.name); isInput && it != f.enumerated.end()) {
            std::string r = "[";
            for (std::size_t i = 0; i < it->second.size(); ++i) r += (i ? ", " : "") + dimsText(it->second[i]);
            e["enumeratedShapes"] = r + "]";
        }
        return e;
    };
    nlohmann::ordered_json m;
    m["metadataOutputVersion"] = "3.0";
    m["storagePrecision"] = "Mixed (Float16, Float32)";
    m["outputSchema"] = nlohmann::ordered_json::array();
    for (const auto& o : f.outputs) m["outputSchema"].push_back(feature(o, false));
    m["modelParameters"] = nlohmann::ordered_json::array();
    m["specificationVersion"] = specVersion(f.opset);
    m["mlProgramOperationTypeHistogram"] = nlohmann::ordered_json::object();
    m["computePrecision"] = "Mixed (Float16, Float32)";
    m["isUpdatable"] = "0";
    m["stateSchema"] = nlohmann::ordered_json::array();
    m["availability"] = {{"macOS", "14.0"}, {"iOS", "17.0"}};
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    m["userDefinedMetadata"] = nlohmann::ordered_json::object();
    m["userDefinedMetadata"]["com.github.apple.coremltools.version"] = "8.0";
    // Added after the built-in version entry, so a caller's entry with the same key replaces it.
    for (const auto& [k, v] : userMetadata_) m["userDefinedMetadata"][k] = v;
    m["inputSchema"] = nlohmann::ordered_json::array();
    for (const auto& in : f.inputs) m["inputSchema"].push_back(feature(in, true));
    m["generatedClassName"] = "model";
    m["method"] = "predict";
    return nlohmann::ordered_json::array({m}).dump(2);
}

fs::path ModelWriter::write(const fs::path& folder) const {
    // Creates `folder` as well, being the parent, so the files below can be opened.
    fs::create_directories(folder / "analytics");
    auto put = [](const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
    };
    put(folder / "model.mil", milText());
    std::uint32_t blobs;
    std::memcpy(&blobs, weights_.data(), 4);
    // Without blobs the folder gets no weights directory, and the image, then just its header, is
    // not written.
    if (blobs > 0) {
        fs::create_directories(folder / "weights");
        put(folder / "weights" / "weight.bin", weights_);
    }
    // Stub of the binary description container: program marker, "generic", version.
    std::string core(64, '\0');
    putU32(core, 0, 502);
    putU32(core, 4, 5);
    // A length of 7 precedes the 7 characters of "generic" at 36, so the version follows at 36 + 7
    // = 43. That offset is unaligned, which the memcpy in putU64() allows.
    putU64(core, 28, 7);
    std::memcpy(core.data() + 36, "generic", 7);
    putU64(core, 43, static_cast<std::uint64_t>(specVersion(functions_.front().opset)));
    put(folder / "coremldata.bin", core);
    put(folder / "analytics" / "coremldata.bin", std::string(16, '\0'));
    if (writeMetadata_) put(folder / "metadata.json", metadataJson());
    return folder;
}

}  // namespace testsupport
