/*
 * Builds a model description in which two sources compete for the flexible shapes. Tuples and
 * dictionaries nested in the function's attribute are first collected into one table keyed by
 * feature name. Then, as each array feature is built, its metadata entry adds only the enumerated
 * shapes, ranges or default that the table still lacks for that name, so the attribute wins.
 * Constraints are applied in a fixed order (enumerated shapes, ranges, default shape), and a later
 * one replaces what an earlier one set. Inputs and outputs share the table, so what an input adds
 * is seen by an output of the same name.
 */
#include "platform/ml/mil/Interface.hpp"

#include <map>
#include <nlohmann/json.hpp>

namespace ml::mil {

namespace {

using Shapes = std::vector<std::vector<std::int64_t>>;

// Keyed by feature name. A range holds one (lower, upper) pair per dimension, in dimension order,
// and is used only when its length equals the feature's rank.
struct Flexibility {
    std::map<std::string, std::vector<std::int64_t>> defaults;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
    std::map<std::string, Shapes> enumerated;
};

// Payload numbers are doubles, so the cast drops any fraction: 80.0 becomes 80.
std::vector<std::int64_t> ints(const Payload& p) {
    std::vector<std::int64_t> out;
    for (double v : p.numbers) out.push_back(static_cast<std::int64_t>(v));
    return out;
}

// Follows value wrappers until it meets a list of exactly one string; anything else gives null.
// The pointer refers into the payload, which must outlive its use.
const std::string* stringOf(const Payload& p) {
    if (p.kind == Payload::Kind::strings && p.strings.size() == 1) return &p.strings[0];
    if (p.kind == Payload::Kind::value && p.value) return stringOf(p.value->payload);
    return nullptr;
}

// Peels nested value wrappers. A value payload without a value is returned as it is, so callers
// must still check the kind. The result refers into the argument.
const Payload& unwrap(const Payload& p) {
    return p.kind == Payload::Kind::value && p.value ? unwrap(p.value->payload) : p;
}

// Reads one named section into f. A key or a kind of value it does not know is passed over without
// an error, leaving that input to metadata.json or its declared type.
void readSection(const std::string& key, const Payload& dictPayload, Flexibility& f) {
    const Payload& d = unwrap(dictPayload);
    if (d.kind != Payload::Kind::dict) return;
    // A dict's items alternate key, value. Testing i + 1 keeps a trailing key without a value from
    // being read past the end.
    for (std::size_t i = 0; i + 1 < d.items.size(); i += 2) {
        const std::string* name = stringOf(d.items[i]);
        if (!name) continue;
        const Payload& v = unwrap(d.items[i + 1]);
        if (key == "DefaultShapes" && v.kind == Payload::Kind::numbers) {
            f.defaults[*name] = ints(v);
        } else if (key == "RangeDims" && v.kind == Payload::Kind::numbers && v.numbers.size() % 2 == 0) {
            // Flat numbers are taken in pairs: {1, 1, 80, 3000} becomes (1, 1), (80, 3000).
            // Clearing first lets a repeated section replace the earlier ranges instead of
            // doubling their count, which would no longer match the rank.
            auto& r = f.ranges[*name];
            r.clear();
            for (std::size_t k = 0; k < v.numbers.size(); k += 2)
                r.emplace_back(static_cast<std::int64_t>(v.numbers[k]), static_cast<std::int64_t>(v.numbers[k + 1]));
        } else if (key == "EnumeratedShapes" && v.kind == Payload::Kind::dict) {
            // {shape key: {input name: shape, ...}, ...}
            for (std::size_t k = 0; k + 1 < v.items.size(); k += 2) {
                // Regroups from shape key to input name; the shape key itself is not kept. Shapes
                // are appended in dict order, and the first one later becomes the feature's shape.
                const std::string* input = stringOf(v.items[k]);
                const Payload& shape = unwrap(v.items[k + 1]);
                if (input && shape.kind == Payload::Kind::numbers) f.enumerated[*input].push_back(ints(shape));
            }
        }
    }
}

// Walks nested tuples to find the sections. A pair that starts with a string is taken as (section
// name, contents) and not searched further; any other tuple is searched item by item. The depth
// limit bounds this recursion.
void scan(const Payload& p, Flexibility& f, int depth) {
    if (depth > 16) return;
    const Payload& q = unwrap(p);
    if (q.kind != Payload::Kind::tuple) return;
    if (q.items.size() == 2) {
        if (const std::string* key = stringOf(q.items[0])) {
            readSection(*key, q.items[1], f);
            return;
        }
    }
    for (const auto& item : q.items) scan(item, f, depth + 1);
}

// Flattens a shape to plain integers. Text loses its nesting: "[[1, 80], [1, 100]]" gives {1, 80,
// 1, 100}, so the caller has to cut it by rank. A JSON array keeps only its direct integer
// elements; nested arrays in it are skipped.
std::vector<std::int64_t> parseShapeText(const nlohmann::json& j) {
    std::vector<std::int64_t> out;
    if (j.is_array()) {
        for (const auto& v : j)
            if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
        return out;
    }
    if (!j.is_string()) return out;
    const std::string s = j.get<std::string>();
    std::int64_t cur = 0;
    bool in = false, neg = false;
    for (char c : s) {
        if (c == '-') neg = true;
        else if (c >= '0' && c <= '9') {
            // Below 2^50 one more digit still fits in 64 bits; from there on further digits are
            // ignored, so a long run of digits cannot overflow.
            if (cur < (std::int64_t{1} << 50)) cur = cur * 10 + (c - '0');
            in = true;
        } else {
            if (in) out.push_back(neg ? -cur : cur);
            cur = 0;
            in = false;
            neg = false;
        }
    }
    // A number that ends the text has no character after it to close it, as in "1, 80".
    if (in) out.push_back(neg ? -cur : cur);
    return out;
}

// Booleans may come as numbers or as text. Only the exact strings "1" and "true" count as true;
// "True" does not.
bool flag(const nlohmann::json& j) {
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0;
    if (j.is_string()) return j.get<std::string>() == "1" || j.get<std::string>() == "true";
    return false;
}

std::string textOf(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
    return {};
}

// Finds the first entry with this name in the given schema list, or null when the metadata, the
// list or the name is absent. The pointer refers into the metadata.
const nlohmann::json* schemaEntry(const nlohmann::json* meta, const char* schema, const std::string& name) {
    if (!meta || !meta->is_object()) return nullptr;
    auto it = meta->find(schema);
    if (it == meta->end() || !it->is_array()) return nullptr;
    for (const auto& e : *it)
        if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"].get<std::string>() == name) return &e;
    return nullptr;
}

}  // namespace

// Other float types widen to Float32, and the remaining types are presented as Int32.
MLMultiArrayDataType featureDataType(DType t) noexcept {
    switch (t) {
        case DType::fp16: return MLMultiArrayDataType::Float16;
        case DType::fp64: return MLMultiArrayDataType::Float64;
        case DType::int8: return MLMultiArrayDataType::Int8;
        default: return isFloat(t) ? MLMultiArrayDataType::Float32 : MLMultiArrayDataType::Int32;
    }
}

// The metadata may be null, an object, or an array whose first element is used; any other form
// counts as none. The program must hold at least one function, since the first stands in as
// default when there is no "main".
MLModelDescription describeFunction(const Program& program, const Function& fn, const nlohmann::json* metadataRoot) {
    MLModelDescription d;
    const nlohmann::json* meta = metadataRoot;
    if (meta && meta->is_array()) meta = meta->empty() ? nullptr : &(*meta)[0];
    if (meta && !meta->is_object()) meta = nullptr;

    for (const auto& f : program.functions) d.functionNames.push_back(f.name);
    d.defaultFunctionName = program.function("main") ? "main" : program.functions.front().name;
    d.selectedFunctionName = fn.name;

    Flexibility flex;
    for (const auto& [k, v] : fn.attributes)
        if (k == "FlexibleShapeInformation") scan(v.payload, flex, 0);

    auto arrayFeature = [&](const std::string& name, const ValueType& type, const char* schema) {
        MLFeatureDescription fd;
        fd.name = name;
        fd.type = MLFeatureType::multiArray;
        MLMultiArrayConstraint c;
        c.dataType = featureDataType(type.dtype);
        bool flexible = type.variadicRank;
        for (auto dim : type.dims) {
            if (dim < 0) flexible = true;
            // A flexible dimension is negative in the type. It gets the placeholder 1 here, which
            // ranges, enumerated shapes or a default may replace below.
            c.shape.push_back(dim < 0 ? 1 : dim);
        }
        if (type.dims.empty() && !type.variadicRank) c.shape = {1};  // scalars are arrays of one element
        const nlohmann::json* entry = schemaEntry(meta, schema, name);
        if (entry) {
            if (auto it = entry->find("isOptional"); it != entry->end()) fd.isOptional = flag(*it);
            if (auto it = entry->find("shortDescription"); it != entry->end()) fd.shortDescription = textOf(*it);
            if (auto it = entry->find("defaultValue"); it != entry->end() && it->is_number()) fd.defaultValue = it->get<double>();
            if (auto it = entry->find("enumeratedShapes"); it != entry->end() && !flex.enumerated.count(name)) {
                // "[[1, 80, 100], [1, 80, 200]]" or a JSON array of arrays.
                const auto all = parseShapeText(*it);
                const std::size_t r = c.shape.size();
                if (it->is_array()) {
                    for (const auto& s : *it) flex.enumerated[name].push_back(parseShapeText(s));
                } else if (r && all.size() % r == 0) {
                    // Cuts the flat list by rank: six numbers at rank 3 make two shapes. A list
                    // that does not divide evenly is ignored.
                    for (std::size_t k = 0; k < all.size(); k += r)
                        flex.enumerated[name].emplace_back(all.begin() + static_cast<std::ptrdiff_t>(k),
                                                           all.begin() + static_cast<std::ptrdiff_t>(k + r));
                }
            }
            if (auto it = entry->find("shapeRange"); it != entry->end() && !flex.ranges.count(name)) {
                const auto all = parseShapeText(*it);
                // Needs a lower and an upper bound for every dimension, so a rank 3 feature takes
                // exactly six numbers.
                if (all.size() == 2 * c.shape.size())
                    for (std::size_t k = 0; k < all.size(); k += 2) flex.ranges[name].emplace_back(all[k], all[k + 1]);
            }
            if (flexible && !flex.defaults.count(name))
                if (auto it = entry->find("shape"); it != entry->end()) {
                    auto s = parseShapeText(*it);
                    if (s.size() == c.shape.size()) flex.defaults[name] = s;
                }
        }
        if (auto it = flex.enumerated.find(name); it != flex.enumerated.end() && !it->second.empty()) {
            c.shapeConstraintType = MLMultiArrayShapeConstraintType::enumerated;
            c.enumeratedShapes = it->second;
            c.shape = it->second.front();
        }
        // Runs after the enumerated shapes, so a feature with both ends up with the range
        // constraint.
        if (auto it = flex.ranges.find(name); it != flex.ranges.end() && it->second.size() == c.shape.size()) {
            c.shapeConstraintType = MLMultiArrayShapeConstraintType::range;
            c.sizeRangeForDimension = it->second;
            // The shape starts at the lower bounds, with negative ones raised to 0: ranges (1, 1),
            // (80, 3000) give {1, 80}.
            for (std::size_t k = 0; k < c.shape.size(); ++k) c.shape[k] = std::max<std::int64_t>(it->second[k].first, 0);
        } else if (flexible && c.shapeConstraintType == MLMultiArrayShapeConstraintType::unspecified && !type.variadicRank) {
            // No ranges given: fixed dims are fixed, flexible ones unbounded.
            c.shapeConstraintType = MLMultiArrayShapeConstraintType::range;
            // An upper bound of -1 means no limit: dims {1, -1} become (1, 1), (0, -1).
            for (auto dim : type.dims) c.sizeRangeForDimension.emplace_back(dim < 0 ? 0 : dim, dim < 0 ? -1 : dim);
        }
        // Comes last so that a declared default replaces the lower bounds or the first enumerated
        // shape chosen above. It is used only if its rank matches.
        if (auto it = flex.defaults.find(name); it != flex.defaults.end() && it->second.size() == c.shape.size())
            c.shape = it->second;
        fd.multiArrayConstraint = c;
        return fd;
    };

    for (const auto& p : fn.inputs) {
        // A state wraps its tensor type as its first child. States take their shape from that type
        // alone: neither the flexible shapes nor metadata.json is looked at.
        if (p.type.kind == ValueType::Kind::state) {
            const ValueType& inner = p.type.children.front();
            MLFeatureDescription fd;
            fd.name = p.name;
            MLMultiArrayConstraint c;
            c.dataType = featureDataType(inner.dtype);
            for (auto dim : inner.dims) c.shape.push_back(dim < 0 ? 1 : dim);
            fd.multiArrayConstraint = c;
            d.states.push_back(fd);
            continue;
        }
        d.inputs.push_back(arrayFeature(p.name, p.type, "inputSchema"));
    }
    for (const auto& name : fn.body.outputs) {
        ValueType type;
        for (const auto& op : fn.body.operations)
            for (const auto& o : op.outputs)
                if (o.name == name) type = o.type;
        // An output may be an input passed straight through, which no operation makes, so the
        // inputs are searched as well.
        for (const auto& p : fn.inputs)
            if (p.name == name) type = p.type;
        MLFeatureDescription fd = arrayFeature(name, type, "outputSchema");
        if (!type.isStatic()) {
            // Outputs with a flexible dimension have no fixed shape.
            fd.multiArrayConstraint->shape.clear();
            fd.multiArrayConstraint->shapeConstraintType = MLMultiArrayShapeConstraintType::unspecified;
            fd.multiArrayConstraint->sizeRangeForDimension.clear();
        }
        d.outputs.push_back(fd);
    }

    if (meta) {
        for (const char* key : {"author", "license", "version", "shortDescription"})
            if (auto it = meta->find(key); it != meta->end() && it->is_string()) d.metadata[key] = it->get<std::string>();
        // Runs after the standard keys, so a user entry named "author" replaces the one above.
        if (auto it = meta->find("userDefinedMetadata"); it != meta->end() && it->is_object())
            for (const auto& [k, v] : it->items())
                if (v.is_string()) d.metadata[k] = v.get<std::string>();
        if (auto it = meta->find("specificationVersion"); it != meta->end()) {
            if (it->is_number_integer()) d.specificationVersion = it->get<int>();
            else if (it->is_string()) d.specificationVersion = std::atoi(it->get<std::string>().c_str());
        }
    }
    return d;
}

}  // namespace ml::mil
