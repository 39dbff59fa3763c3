/*
 * Encodes Core ML model messages straight to protobuf wire bytes and lays them out as a model
 * package on disk. Messages are built from the inside out: a helper returns a finished message as
 * a string and its caller embeds that string with a length prefix, so types go into values, values
 * into operations, then blocks, functions and a program. Feature descriptions are built separately
 * and meet the program in modelSpec. Names, shapes and value counts are not checked against one
 * another, so callers must keep them consistent.
 */
#include "tests/support/PackageWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

// Emits seven bits at a time, lowest group first, setting the top bit while more follow: 300
// becomes AC 02. The do-while makes zero still produce its one byte 00.
std::string ProtoWriter::encodeVarint(std::uint64_t v) {
    std::string s;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        s.push_back(static_cast<char>(b));
    } while (v);
    return s;
}

// The wire type sits in the low three bits, so field 21 with type 2 is 170, written AA 01.
void ProtoWriter::key(std::uint32_t field, unsigned wireType) { out_ += encodeVarint((std::uint64_t{field} << 3) | wireType); }

ProtoWriter& ProtoWriter::varint(std::uint32_t field, std::uint64_t v) {
    key(field, 0);
    out_ += encodeVarint(v);
    return *this;
}

ProtoWriter& ProtoWriter::fixed32(std::uint32_t field, std::uint32_t v) {
    key(field, 5);
    out_.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
}

ProtoWriter& ProtoWriter::fixed64(std::uint32_t field, std::uint64_t v) {
    key(field, 1);
    out_.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
}

ProtoWriter& ProtoWriter::floatValue(std::uint32_t field, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return fixed32(field, u);
}

// Strings, nested messages and packed lists share this form. An empty payload still writes the key
// and a zero length, so the field counts as present.
ProtoWriter& ProtoWriter::bytes(std::uint32_t field, const std::string& payload) {
    key(field, 2);
    out_ += encodeVarint(payload.size());
    out_ += payload;
    return *this;
}

namespace spec {

namespace {
std::string mapEntry(const std::string& key, const std::string& value) {
    return ProtoWriter().bytes(1, key).bytes(2, value).str();
}
// `field` picks the typed list (1 floats, 2 ints, 3 bools, 7 raw bytes); the list's own message
// keeps its contents in field 1.
std::string tensorValueMessage(std::uint32_t field, const std::string& repeated) {
    return ProtoWriter().bytes(field, ProtoWriter().bytes(1, repeated).str()).str();
}
std::string value(const std::string& type, const std::string& immediateTensor) {
    return ProtoWriter().bytes(2, type).bytes(3, ProtoWriter().bytes(1, immediateTensor).str()).str();
}
// Negative values are sign-extended to 64 bits and take ten bytes, as protobuf expects for its
// int32 and int64 fields.
std::string packedVarints(const std::vector<std::int64_t>& v) {
    std::string s;
    for (auto x : v) s += ProtoWriter::encodeVarint(static_cast<std::uint64_t>(x));
    return s;
}
}  // namespace

std::string tensorType(int dataType, const std::vector<std::int64_t>& dims) {
    ProtoWriter t;
    t.varint(1, static_cast<std::uint64_t>(dataType)).varint(2, dims.size());
    for (auto d : dims) {
        // Any negative size becomes an unknown dimension, and the inner varint 0 marks it as not
        // variadic. Zero is still a known size. {1, -1, 512} gives rank 3 with a constant, an
        // unknown and a constant entry.
        if (d < 0) t.bytes(3, ProtoWriter().bytes(2, ProtoWriter().varint(1, 0).str()).str());
        else t.bytes(3, ProtoWriter().bytes(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(d)).str()).str());
    }
    return ProtoWriter().bytes(1, t.str()).str();
}

std::string stateType(const std::string& wrapped) { return ProtoWriter().bytes(5, ProtoWriter().bytes(1, wrapped).str()).str(); }

std::string floatsValue(const std::vector<std::int64_t>& dims, const std::vector<float>& v) {
    std::string packed(v.size() * 4, '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(packed.data(), v.data(), packed.size());
    return value(tensorType(kFloat32, dims), tensorValueMessage(1, packed));
}

std::string intsValue(const std::vector<std::int64_t>& dims, const std::vector<std::int32_t>& v) {
    std::vector<std::int64_t> w(v.begin(), v.end());
    return value(tensorType(kInt32, dims), tensorValueMessage(2, packedVarints(w)));
}

std::string boolValue(bool v) { return value(tensorType(kBool, {}), tensorValueMessage(3, packedVarints({v ? 1 : 0}))); }

std::string stringValue(const std::string& s) {
    return value(tensorType(kString, {}), ProtoWriter().bytes(4, ProtoWriter().bytes(1, s).str()).str());
}

std::string bytesValue(int dataType, const std::vector<std::int64_t>& dims, const std::string& raw) {
    return value(tensorType(dataType, dims), tensorValueMessage(7, raw));
}

std::string blobValue(int dataType, const std::vector<std::int64_t>& dims, const std::string& path, std::uint64_t offset) {
    return ProtoWriter()
        .bytes(2, tensorType(dataType, dims))
        .bytes(5, ProtoWriter().bytes(1, path).varint(2, offset).str())
        .str();
}

std::string op(const std::string& type, const std::vector<std::pair<std::string, std::string>>& inputs,
               const std::vector<std::pair<std::string, std::string>>& outputs,
               const std::vector<std::pair<std::string, std::string>>& attributes, const std::vector<std::string>& blocks) {
    ProtoWriter w;
    w.bytes(1, type);
    for (const auto& [arg, var] : inputs) {
        // An argument is a list of bindings; each input gets a list of one, naming the variable it
        // reads.
        const std::string binding = ProtoWriter().bytes(1, var).str();
        w.bytes(2, mapEntry(arg, ProtoWriter().bytes(1, binding).str()));
    }
    for (const auto& [name, t] : outputs) w.bytes(3, ProtoWriter().bytes(1, name).bytes(2, t).str());
    for (const auto& b : blocks) w.bytes(4, b);
    // The name comes from the first output, so an op producing "y" is called "y_op"; one without
    // outputs falls back to its type.
    std::string opName = outputs.empty() ? type : outputs[0].first + "_op";
    w.bytes(5, mapEntry("name", stringValue(opName)));
    for (const auto& [k, v] : attributes) w.bytes(5, mapEntry(k, v));
    return w.str();
}

std::string constOp(const std::string& name, const std::string& valueType, const std::string& val) {
    return op("const", {}, {{name, valueType}}, {{"val", val}});
}

std::string block(const std::vector<std::string>& ops, const std::vector<std::string>& outputs,
                  const std::vector<std::pair<std::string, std::string>>& inputs) {
    ProtoWriter w;
    for (const auto& [name, t] : inputs) w.bytes(1, ProtoWriter().bytes(1, name).bytes(2, t).str());
    for (const auto& o : outputs) w.bytes(2, o);
    for (const auto& o : ops) w.bytes(3, o);
    return w.str();
}

std::string function(const std::vector<std::pair<std::string, std::string>>& inputs, const std::string& opset,
                     const std::string& body) {
    ProtoWriter w;
    for (const auto& [name, t] : inputs) w.bytes(1, ProtoWriter().bytes(1, name).bytes(2, t).str());
    // The opset appears twice, as the chosen opset and as the key of the block map; the two must
    // agree for the body to be found.
    w.bytes(2, opset);
    w.bytes(3, mapEntry(opset, body));
    return w.str();
}

std::string program(const std::vector<std::pair<std::string, std::string>>& functions) {
    ProtoWriter w;
    w.varint(1, 1);
    for (const auto& [name, f] : functions) w.bytes(2, mapEntry(name, f));
    const std::string strType = tensorType(kString, {});
    const std::string dictType = ProtoWriter().bytes(4, ProtoWriter().bytes(1, strType).bytes(2, strType).str()).str();
    const std::string kv = ProtoWriter().bytes(1, stringValue("coremltools-version")).bytes(2, stringValue("8.0")).str();
    // A dictionary sits in field 4 of the immediate value, not in the tensor field that value()
    // fills, and its keys and values are complete string Values themselves.
    const std::string dict = ProtoWriter().bytes(2, dictType).bytes(3, ProtoWriter().bytes(4, ProtoWriter().bytes(1, kv).str()).str()).str();
    w.bytes(4, mapEntry("buildInfo", dict));
    return w.str();
}

std::string arrayFeature(const std::string& name, int arrayDataType, const std::vector<std::int64_t>& shape,
                         const ArrayOptions& o) {
    ProtoWriter a;
    // An empty shape writes an empty list, which reads back as a feature with no declared shape.
    a.bytes(1, packedVarints(shape)).varint(2, static_cast<std::uint64_t>(arrayDataType));
    if (!o.enumerated.empty()) {
        ProtoWriter e;
        for (const auto& s : o.enumerated) e.bytes(1, ProtoWriter().bytes(1, packedVarints(s)).str());
        a.bytes(21, e.str());
    }
    // Bounds are stored per dimension, in order. Enumerated shapes and ranges are alternatives in
    // the format, so if both are set a parser keeps the ranges, written last.
    if (!o.ranges.empty()) {
        ProtoWriter r;
        for (const auto& [lo, hi] : o.ranges)
            r.bytes(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(lo)).varint(2, static_cast<std::uint64_t>(hi)).str());
        a.bytes(31, r.str());
    }
    // The default is written as a float whatever the element type, and it is dropped unless
    // `optional` is set.
    if (o.optional) a.floatValue(51, o.defaultValue);
    ProtoWriter type;
    if (o.state) type.bytes(8, ProtoWriter().bytes(1, a.str()).str());
    else type.bytes(5, a.str());
    if (o.optional) type.varint(1000, 1);
    return ProtoWriter().bytes(1, name).bytes(3, type.str()).str();
}

std::string description(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& states,
                        const std::vector<std::pair<std::string, std::string>>& userMetadata) {
    ProtoWriter w;
    for (const auto& i : inputs) w.bytes(1, i);
    for (const auto& o : outputs) w.bytes(10, o);
    for (const auto& s : states) w.bytes(13, s);
    ProtoWriter meta;
    meta.bytes(3, "Zuruduve tests");
    for (const auto& [k, v] : userMetadata) meta.bytes(100, mapEntry(k, v));
    w.bytes(100, meta.str());
    return w.str();
}

// The feature lists go into a message per function, under fields 2, 3 and 6 in place of
// description()'s 1, 10 and 13.
std::string multiDescription(const std::vector<FunctionDescription>& functions, const std::string& defaultFunction) {
    ProtoWriter w;
    for (const auto& f : functions) {
        ProtoWriter d;
        d.bytes(1, f.name);
        for (const auto& i : f.inputs) d.bytes(2, i);
        for (const auto& o : f.outputs) d.bytes(3, o);
        for (const auto& s : f.states) d.bytes(6, s);
        w.bytes(20, d.str());
    }
    w.bytes(21, defaultFunction);
    return w.str();
}

std::string modelSpec(int specificationVersion, const std::string& desc, const std::string& prog, std::uint32_t modelField) {
    return ProtoWriter().varint(1, static_cast<std::uint64_t>(specificationVersion)).bytes(2, desc).bytes(modelField, prog).str();
}

}  // namespace spec

fs::path writePackage(const fs::path& folder, const std::string& model, const std::string& weights) {
    const fs::path data = folder / "Data" / "com.apple.CoreML";
    fs::create_directories(data);
    auto put = [](const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
    };
    put(data / "model.mlmodel", model);
    // Paths in the manifest are relative to Data, and the identifier of this entry must match
    // rootModelIdentifier below.
    std::string manifest =
        "{\n  \"fileFormatVersion\": \"1.0.0\",\n  \"itemInfoEntries\": {\n"
        "    \"6A1E9D4B-0C1F-4C1B-9E0A-1D2C3B4A5F60\": {\"author\": \"com.apple.CoreML\", \"description\": \"CoreML Model "
        "Specification\", \"name\": \"model.mlmodel\", \"path\": \"com.apple.CoreML/model.mlmodel\"}";
    if (!weights.empty()) {
        fs::create_directories(data / "weights");
        put(data / "weights" / "weight.bin", weights);
        // The leading comma belongs to this entry, so the JSON stays valid with or without it. The
        // manifest names the weights folder, not weight.bin.
        manifest += ",\n    \"7B2F0E5C-1D20-4D2C-8F1B-2E3D4C5B6A71\": {\"author\": \"com.apple.CoreML\", \"description\": \"CoreML "
                    "Model Weights\", \"name\": \"weights\", \"path\": \"com.apple.CoreML/weights\"}";
    }
    manifest += "\n  },\n  \"rootModelIdentifier\": \"6A1E9D4B-0C1F-4C1B-9E0A-1D2C3B4A5F60\"\n}\n";
    put(folder / "Manifest.json", manifest);
    return folder;
}

}  // namespace testsupport
