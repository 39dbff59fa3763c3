/*
 * Decodes the protobuf bytes of a Core ML model into a ModelSpec, picking fields by number
 * straight from the wire. decodeModelSpec makes one pass over the top-level message, handing the
 * description to a Decoder at once and keeping the program's bytes until the pass is over. The
 * Decoder's methods mirror the nesting of the messages, from program through function, block and
 * operation down to literals and types. Fields may come in any order, so checks and decoding that
 * need several of them wait until a message has been read. Input that breaks a checked rule throws
 * ProtobufError, and the recursive methods share one nesting counter.
 */
#include "platform/ml/package/ModelSpec.hpp"

#include <cstring>

#include "platform/accel/Half.hpp"
#include "platform/ml/package/ProtobufReader.hpp"

namespace ml::package {

namespace {

using Field = ProtobufReader::Field;
using mil::DType;

// Counts live Depth guards, not levels of the model. An operation inside a block of another
// operation costs two (operation and block), and so does a value inside a tuple value (literal and
// payload), so such nesting ends at about 24 levels.
constexpr int kMaxDepth = 48;
constexpr std::size_t kMaxElements = std::size_t{1} << 24;  // inline values of one literal, as the text parser allows
// Bounds the dimensions of tensor types as well as the shapes and size ranges in the model
// description.
constexpr std::size_t kMaxRank = 16;

// Scope guard that counts one level of recursion for as long as the method holding it runs. It
// bounds stack use on deeply nested input, so a new method that can reach itself again needs a
// guard somewhere on the cycle.
struct Depth {
    int& d;
    explicit Depth(int& depth) : d(depth) {
        if (++d > kMaxDepth) throw ProtobufError("messages nested too deep");
    }
    ~Depth() { --d; }
};

// Maps the wire codes one by one, so the order of the DType enumerators does not matter. An
// unlisted code throws and never yields DType::invalid, which tensorType relies on.
DType dtypeOf(std::int64_t code) {
    switch (code) {
        case 1: return DType::boolean;
        case 2: return DType::string;
        case 10: return DType::fp16;
        case 11: return DType::fp32;
        case 12: return DType::fp64;
        case 13: return DType::bf16;
        case 21: return DType::int8;
        case 22: return DType::int16;
        case 23: return DType::int32;
        case 24: return DType::int64;
        case 25: return DType::int4;
        case 31: return DType::uint8;
        case 32: return DType::uint16;
        case 33: return DType::uint32;
        case 34: return DType::uint64;
        case 35: return DType::uint4;
        case 36: return DType::uint2;
        case 37: return DType::uint1;
        case 38: return DType::uint6;
        case 39: return DType::uint3;
        case 40: return DType::fp8e4m3;
        case 41: return DType::fp8e5m2;
        default: throw ProtobufError("unknown data type " + std::to_string(code));
    }
}

class Decoder {
public:
    // ---- MIL values -------------------------------------------------------
    std::int64_t dimension(ProtobufReader r, bool& variadic) {
        Depth g(depth_);
        // A message with neither field leaves the dimension unknown.
        std::int64_t size = mil::kUnknownDim;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {  // constant { size }
                ProtobufReader c = ProtobufReader::asMessage(f);
                Field s;
                // Protobuf may leave a zero off the wire, so a constant without a size field means
                // 0 and not unknown.
                size = 0;
                while (c.next(s))
                    if (s.number == 1) size = ProtobufReader::asInt64(s);
                if (size < 0 || size > (std::int64_t{1} << 50)) throw ProtobufError("invalid dimension");
            } else if (f.number == 2) {  // unknown { variadic }
                ProtobufReader u = ProtobufReader::asMessage(f);
                Field s;
                // The flag is only ever turned on here, never cleared, so the caller has to start
                // it at false.
                while (u.next(s))
                    if (s.number == 1) variadic = variadic || ProtobufReader::asBool(s);
                size = mil::kUnknownDim;
            }
        }
        return size;
    }

    // The kinds are alternatives: each case replaces t as a whole, so if several appear the last
    // one wins and no children of an earlier kind remain. Element types come from calling this
    // method again, one guard per level.
    mil::ValueType valueType(ProtobufReader r) {
        Depth g(depth_);
        mil::ValueType t;
        Field f;
        bool seen = false;
        while (r.next(f)) {
            seen = true;
            switch (f.number) {
                case 1: t = tensorType(ProtobufReader::asMessage(f)); break;
                case 2: {  // list { type, length }
                    t = mil::ValueType{};
                    t.kind = mil::ValueType::Kind::list;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s)) {
                        if (s.number == 1) t.children.push_back(valueType(ProtobufReader::asMessage(s)));
                        else if (s.number == 2) {
                            // Only the length is kept; whether it was marked variadic is dropped,
                            // and such a list gets kUnknownDim as its length.
                            bool v = false;
                            t.listLength = dimension(ProtobufReader::asMessage(s), v);
                        }
                    }
                    // Code that reads the element type takes children[0], so a list must have one.
                    if (t.children.empty()) throw ProtobufError("list type without an element type");
                    break;
                }
                case 3: {  // tuple { repeated types }
                    t = mil::ValueType{};
                    t.kind = mil::ValueType::Kind::tuple;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s))
                        if (s.number == 1) t.children.push_back(valueType(ProtobufReader::asMessage(s)));
                    break;
                }
                case 4: {  // dictionary { keyType, valueType }
                    t = mil::ValueType{};
                    t.kind = mil::ValueType::Kind::dict;
                    // Both start as default types, because the key and value types may come in
                    // either order.
                    mil::ValueType k, v;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s)) {
                        if (s.number == 1) k = valueType(ProtobufReader::asMessage(s));
                        else if (s.number == 2) v = valueType(ProtobufReader::asMessage(s));
                    }
                    // A dict has exactly two children, key first. The positions carry the meaning,
                    // so a missing type still takes its place as a default ValueType.
                    t.children = {k, v};
                    break;
                }
                case 5: {  // state { wrappedType }
                    t = mil::ValueType{};
                    t.kind = mil::ValueType::Kind::state;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s))
                        if (s.number == 1) t.children.push_back(valueType(ProtobufReader::asMessage(s)));
                    if (t.children.empty()) throw ProtobufError("state type without a wrapped type");
                    break;
                }
                default: break;
            }
        }
        if (!seen) throw ProtobufError("empty value type");
        return t;
    }

    // The rank and the dimensions are separate fields that can come in any order, so they are
    // compared only after the loop.
    mil::ValueType tensorType(ProtobufReader r) {
        Depth g(depth_);
        mil::ValueType t;
        std::int64_t rank = 0;
        bool rankSet = false;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: t.dtype = dtypeOf(ProtobufReader::asInt64(f)); break;
                case 2:
                    rank = ProtobufReader::asInt64(f);
                    rankSet = true;
                    break;
                case 3: {
                    bool variadic = false;
                    t.dims.push_back(dimension(ProtobufReader::asMessage(f), variadic));
                    if (variadic) t.variadicRank = true;
                    // Checked after each push, so a message with endless dimensions stops at the
                    // seventeenth.
                    if (t.dims.size() > kMaxRank) throw ProtobufError("tensor rank too large");
                    break;
                }
                default: break;  // attributes: unused
            }
        }
        // No code maps to invalid, so this catches a type whose data type field is absent.
        if (t.dtype == DType::invalid) throw ProtobufError("tensor type without a data type");
        // A negative rank is a second way to say that the rank is variable, besides a variadic
        // dimension.
        if (rankSet && rank < 0) t.variadicRank = true;
        // A rank of 3 with two dimensions throws. Without a rank field the number of dimensions
        // stands as it is, and a variadic type is not compared.
        if (rankSet && rank >= 0 && static_cast<std::size_t>(rank) != t.dims.size() && !t.variadicRank)
            throw ProtobufError("tensor rank and dimensions differ");
        // Dimensions listed beside a variadic mark say nothing firm, so they are dropped. Code
        // that looks for scalars must therefore test variadicRank as well as empty dims.
        if (t.variadicRank) t.dims.clear();
        return t;
    }

    // Raw little-endian element bytes of a tensor (fp16, int8, uint8, uint32, sub-byte types).
    void bytesPayload(std::string_view b, const mil::ValueType& t, mil::Payload& p) {
        // Element count as the product of the dims; it starts at 1, so a scalar needs one element.
        std::uint64_t n = 1;
        for (auto d : t.dims) {
            if (d < 0) throw ProtobufError("inline bytes need a fixed shape");
            n *= static_cast<std::uint64_t>(d);
            if (n > kMaxElements) throw ProtobufError("inline value too large");
        }
        const int bits = mil::bitWidth(t.dtype);
        // The cases below read at most four bytes per element, so the 64-bit types are refused
        // here, as are types without a bit width.
        if (bits <= 0 || bits > 32) throw ProtobufError("type " + std::string(mil::dtypeToken(t.dtype)) + " cannot be held as bytes");
        // The bit count is rounded up to whole bytes: five int4 values take 20 bits, so 3 bytes
        // are needed. Extra bytes at the end are ignored.
        if (b.size() < (n * static_cast<std::uint64_t>(bits) + 7) / 8) throw ProtobufError("inline bytes shorter than the tensor");
        p.numbers.reserve(static_cast<std::size_t>(n));
        const auto* u = reinterpret_cast<const std::uint8_t*>(b.data());
        for (std::uint64_t k = 0; k < n; ++k) {
            // A double holds every integer of up to 32 bits and every fp32 value exactly, so one
            // list of doubles serves all these types.
            double v = 0;
            switch (t.dtype) {
                case DType::fp16: {
                    std::uint16_t h;
                    // The bytes sit at any address inside the message, so they are copied out
                    // instead of read through a typed pointer, which could be misaligned. The copy
                    // takes the host's byte order, so it fits little-endian hosts.
                    std::memcpy(&h, u + 2 * k, 2);
                    v = platform::accel::halfToFloat(h);
                    break;
                }
                case DType::bf16: {
                    std::uint16_t h;
                    std::memcpy(&h, u + 2 * k, 2);
                    v = platform::accel::bfloat16ToFloat(h);
                    break;
                }
                case DType::int8: v = static_cast<std::int8_t>(u[k]); break;
                case DType::uint8: v = u[k]; break;
                case DType::int16: { std::int16_t x; std::memcpy(&x, u + 2 * k, 2); v = x; break; }
                case DType::uint16: { std::uint16_t x; std::memcpy(&x, u + 2 * k, 2); v = x; break; }
                case DType::int32: { std::int32_t x; std::memcpy(&x, u + 4 * k, 4); v = x; break; }
                case DType::uint32: { std::uint32_t x; std::memcpy(&x, u + 4 * k, 4); v = x; break; }
                case DType::fp32: { float x; std::memcpy(&x, u + 4 * k, 4); v = x; break; }
                default: {  // sub-byte, LSB first
                    std::uint32_t x = 0;
                    // Gathers the element bit by bit, as it may straddle two bytes: with 3-bit
                    // elements, element 2 uses bits 6, 7 and 8. With 4-bit elements and a first
                    // byte of 0xA3, element 0 is 3 and element 1 is 10.
                    for (int j = 0; j < bits; ++j) {
                        const std::uint64_t bit = k * static_cast<std::uint64_t>(bits) + static_cast<std::uint64_t>(j);
                        x |= static_cast<std::uint32_t>((u[bit / 8] >> (bit % 8)) & 1u) << j;
                    }
                    v = x;
                    // Bit 3 is the sign of an int4, so the pattern 10 becomes 10 - 16 = -6.
                    if (t.dtype == DType::int4 && (x & 8u)) v = static_cast<double>(x) - 16;
                    break;
                }
            }
            p.numbers.push_back(v);
        }
    }

    mil::Payload tensorValue(ProtobufReader r, const mil::ValueType& t) {
        Depth g(depth_);
        mil::Payload p;
        // The kind follows the declared type and not the field found, so a value with no elements
        // still gets a list of the right kind.
        p.kind = t.dtype == DType::string ? mil::Payload::Kind::strings : mil::Payload::Kind::numbers;
        Field f;
        while (r.next(f)) {
            // The outer field number tells the element type, and the list inside holds the
            // elements. Repeated fields append, so values may arrive in several chunks.
            ProtobufReader list = ProtobufReader::asMessage(f);  // Repeated* { values = 1 }
            Field v;
            while (list.next(v)) {
                if (v.number != 1) continue;
                switch (f.number) {
                    case 1: ProtobufReader::appendFloats(v, p.numbers, kMaxElements); break;
                    case 2:
                    case 3:
                    case 5: {
                        // Starts empty for every chunk, so the limit passed to appendVarints
                        // covers one chunk only. The test after it bounds the total.
                        std::vector<std::int64_t> ints;
                        ProtobufReader::appendVarints(v, ints, kMaxElements);
                        if (p.numbers.size() + ints.size() > kMaxElements) throw ProtobufError("inline value too large");
                        for (auto x : ints) {
                            // A negative int32 is sent as a 64-bit varint with the sign extended,
                            // and only the low 32 bits count: all ones gives -1. Field 3 holds
                            // booleans, stored as 0 or 1. Field 5 holds 64-bit integers, which a
                            // double keeps exact up to 2^53 in magnitude.
                            if (f.number == 2) p.numbers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)));
                            else if (f.number == 3) p.numbers.push_back(x != 0 ? 1 : 0);
                            else p.numbers.push_back(static_cast<double>(x));
                        }
                        break;
                    }
                    case 4:
                        if (p.strings.size() >= kMaxElements) throw ProtobufError("inline value too large");
                        p.strings.push_back(ProtobufReader::asString(v));
                        break;
                    case 6: ProtobufReader::appendDoubles(v, p.numbers, kMaxElements); break;
                    // Raw bytes carry no element type or count of their own, so t must be complete
                    // by now; literal sees to that by decoding the type first.
                    case 7: bytesPayload(v.bytes, t, p); break;
                    default: break;
                }
            }
        }
        return p;
    }

    // An immediate or blob-file value; `t` is the value's declared type.
    mil::Payload payload(ProtobufReader r, const mil::ValueType& t) {
        Depth g(depth_);
        mil::Payload p;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1:  // tensor
                    // Checked before decoding, because tensorValue uses the dtype and dims of t.
                    if (!t.isTensor()) throw ProtobufError("tensor value of a non-tensor type");
                    p = tensorValue(ProtobufReader::asMessage(f), t);
                    break;
                case 2:    // tuple { values }
                case 3: {  // list { values }
                    // Lists and tuples share one payload kind, and the literal's type tells them
                    // apart.
                    p.kind = mil::Payload::Kind::tuple;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s))
                        if (s.number == 1) p.items.push_back(valuePayload(ProtobufReader::asMessage(s)));
                    break;
                }
                case 4: {  // dictionary { values: KeyValuePair { key, value } }
                    p.kind = mil::Payload::Kind::dict;
                    ProtobufReader l = ProtobufReader::asMessage(f);
                    Field s;
                    while (l.next(s)) {
                        if (s.number != 1) continue;
                        ProtobufReader kv = ProtobufReader::asMessage(s);
                        // A missing key or value stays a default Payload.
                        mil::Payload key, value;
                        Field e;
                        while (kv.next(e)) {
                            if (e.number == 1) key = valuePayload(ProtobufReader::asMessage(e));
                            else if (e.number == 2) value = valuePayload(ProtobufReader::asMessage(e));
                        }
                        // Both are pushed for every entry, even when one was missing. This keeps
                        // items in pairs, which readers that step by two depend on.
                        p.items.push_back(std::move(key));
                        p.items.push_back(std::move(value));
                    }
                    break;
                }
                default: break;
            }
        }
        return p;
    }

    // A Value nested in a tuple or dictionary: keeps its own type.
    mil::Payload valuePayload(ProtobufReader r) {
        // Closes the recursion from payload back to literal. There is no guard here because
        // literal takes one.
        mil::Literal l = literal(r);
        mil::Payload p;
        p.kind = mil::Payload::Kind::value;
        // A Literal contains a Payload, so a Payload can hold a nested Literal only through a
        // pointer.
        p.value = std::make_shared<mil::Literal>(std::move(l));
        return p;
    }

    // The value may precede its type on the wire but cannot be decoded without it. The loop
    // therefore only notes where the bytes lie, and the payload is built once the type is known.
    mil::Literal literal(ProtobufReader r) {
        Depth g(depth_);
        mil::Literal l;
        std::string_view immediate, blob;
        bool haveType = false;
        Field f;
        while (r.next(f)) {
            if (f.number == 2) {
                l.type = valueType(ProtobufReader::asMessage(f));
                haveType = true;
            } else if (f.number == 3) {
                if (f.type != ProtobufReader::WireType::bytes) throw ProtobufError("malformed immediate value");
                immediate = f.bytes;
            } else if (f.number == 5) {
                if (f.type != ProtobufReader::WireType::bytes) throw ProtobufError("malformed blob value");
                blob = f.bytes;
            }
        }
        if (!haveType) throw ProtobufError("value without a type");
        // A default string_view has a null data pointer, so this asks whether a blob field was
        // seen and not whether it has content. A blob wins over an immediate value. Only its path
        // and offset are recorded; the weights are not read here.
        if (blob.data()) {
            l.payload.kind = mil::Payload::Kind::blob;
            ProtobufReader b(blob);
            Field s;
            while (b.next(s)) {
                if (s.number == 1) l.payload.blob.path = ProtobufReader::asString(s);
                else if (s.number == 2) l.payload.blob.offset = static_cast<std::uint64_t>(ProtobufReader::asInt64(s));
            }
        } else {
            // Without an immediate value the view is empty, so no field is read and the literal
            // gets a default Payload.
            l.payload = payload(ProtobufReader(immediate), l.type);
        }
        return l;
    }

    // ---- MIL structure ------------------------------------------------------
    mil::NamedType namedType(ProtobufReader r) {
        mil::NamedType n;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) n.name = ProtobufReader::asString(f);
            else if (f.number == 2) n.type = valueType(ProtobufReader::asMessage(f));
        }
        // Operations and blocks refer to values by name, so one without a name could not be used.
        if (n.name.empty()) throw ProtobufError("a value without a name");
        return n;
    }

    // map<string, T> entry: key = 1, value = 2.
    template <class F>
    void mapEntry(ProtobufReader r, F&& onValue) {
        std::string key;
        // Kept as raw bytes because the callback needs the key, and the key may come second.
        std::string_view value;
        bool haveValue = false;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) key = ProtobufReader::asString(f);
            else if (f.number == 2) {
                if (f.type != ProtobufReader::WireType::bytes) throw ProtobufError("malformed map entry");
                value = f.bytes;
                haveValue = true;
            }
        }
        // An entry without a value still reaches the callback, with an empty reader that decodes
        // like an empty message. Whether an empty key is allowed is left to the callback.
        onValue(key, haveValue ? ProtobufReader(value) : ProtobufReader());
    }

    mil::Argument argument(ProtobufReader r) {
        Depth g(depth_);
        mil::Argument a;
        Field f;
        while (r.next(f)) {
            if (f.number != 1) continue;
            ProtobufReader b = ProtobufReader::asMessage(f);
            // A binding is the name of another value, a literal written in place, or both.
            mil::Binding bind;
            Field s;
            while (b.next(s)) {
                if (s.number == 1) bind.name = ProtobufReader::asString(s);
                else if (s.number == 2) bind.value = std::make_shared<mil::Literal>(literal(ProtobufReader::asMessage(s)));
            }
            if (bind.name.empty() && !bind.value) throw ProtobufError("an argument binds nothing");
            a.bindings.push_back(std::move(bind));
        }
        // The wire does not mark tuples, so the count decides: two or more bindings make a tuple,
        // one or none does not.
        a.isTuple = a.bindings.size() > 1;
        return a;
    }

    // Calls block for nested bodies, and block calls back here. Both take a guard, which is what
    // ends a chain of bodies inside bodies.
    mil::Operation operation(ProtobufReader r) {
        Depth g(depth_);
        mil::Operation op;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: op.type = ProtobufReader::asString(f); break;
                case 2:
                    mapEntry(ProtobufReader::asMessage(f), [&](const std::string& k, ProtobufReader v) {
                        // Inputs are kept as a list in wire order, so a key that appears twice
                        // gives two entries.
                        op.inputs.emplace_back(k, argument(v));
                    });
                    break;
                case 3: op.outputs.push_back(namedType(ProtobufReader::asMessage(f))); break;
                case 4: op.blocks.push_back(block(ProtobufReader::asMessage(f))); break;
                case 5:
                    mapEntry(ProtobufReader::asMessage(f), [&](const std::string& k, ProtobufReader v) {
                        op.attributes.emplace_back(k, literal(v));
                    });
                    break;
                default: break;
            }
        }
        if (op.type.empty()) throw ProtobufError("an operation without a type");
        return op;
    }

    mil::Block block(ProtobufReader r) {
        Depth g(depth_);
        mil::Block b;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: b.inputs.push_back(namedType(ProtobufReader::asMessage(f))); break;
                // Block outputs are names only; their types come from where the values are
                // defined.
                case 2: b.outputs.push_back(ProtobufReader::asString(f)); break;
                // The order on the wire is kept.
                case 3: b.operations.push_back(operation(ProtobufReader::asMessage(f))); break;
                default: break;
            }
        }
        return b;
    }

    mil::Function function(const std::string& name, ProtobufReader r) {
        mil::Function fn;
        fn.name = name;
        std::string opset;
        // Holds one body per opset as undecoded bytes. The opset field that picks among them may
        // come later, and the bodies not picked are never parsed.
        std::vector<std::pair<std::string, std::string_view>> specializations;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: fn.inputs.push_back(namedType(ProtobufReader::asMessage(f))); break;
                case 2: opset = ProtobufReader::asString(f); break;
                case 3: {
                    ProtobufReader e = ProtobufReader::asMessage(f);
                    std::string key;
                    std::string_view value;
                    Field s;
                    while (e.next(s)) {
                        // A value that is not length-delimited is passed over, which leaves the
                        // entry with an empty body.
                        if (s.number == 1) key = ProtobufReader::asString(s);
                        else if (s.number == 2 && s.type == ProtobufReader::WireType::bytes) value = s.bytes;
                    }
                    specializations.emplace_back(key, value);
                    break;
                }
                case 4:
                    mapEntry(ProtobufReader::asMessage(f), [&](const std::string& k, ProtobufReader v) {
                        fn.attributes.emplace_back(k, literal(v));
                    });
                    break;
                default: break;
            }
        }
        // Turns the model's opset name into the short tag; an unknown name gives an empty tag and
        // is refused.
        fn.opsetTag = opsetTagOf(opset);
        if (fn.opsetTag.empty()) throw ProtobufError("function '" + name + "' has an unknown opset '" + opset + "'");
        // Cuts the three letters in front of the number: ios18 gives 18. A tag added to opsetTagOf
        // must keep that form, or stoi throws or reads the wrong digits.
        fn.opset = std::stoi(fn.opsetTag.substr(3));
        const std::string_view* body = nullptr;
        // There is no break, so of two bodies under the same opset the last one is used, as
        // protobuf does for repeated map keys. The pointer stays valid because the list no longer
        // changes.
        for (const auto& [k, v] : specializations)
            if (k == opset) body = &v;
        if (!body) throw ProtobufError("function '" + name + "' has no block for its opset " + opset);
        fn.body = block(ProtobufReader(*body));
        return fn;
    }

    mil::Program program(ProtobufReader r) {
        mil::Program p;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                const auto v = ProtobufReader::asInt64(f);
                // Only version 1 is understood, so any other is refused before its contents could
                // be misread.
                if (v != 1) throw ProtobufError("unsupported program version " + std::to_string(v));
            } else if (f.number == 2) {
                mapEntry(ProtobufReader::asMessage(f), [&](const std::string& k, ProtobufReader v) {
                    // The name is the map key here, so it is checked in the callback and not in
                    // mapEntry.
                    if (k.empty()) throw ProtobufError("a function without a name");
                    p.functions.push_back(function(k, v));
                });
            } else if (f.number == 4) {
                mapEntry(ProtobufReader::asMessage(f), [&](const std::string& k, ProtobufReader v) {
                    p.attributes.emplace_back(k, literal(v));
                });
            }
        }
        if (p.functions.empty()) throw ProtobufError("the program has no function");
        return p;
    }

    // ---- model description ---------------------------------------------------
    void arrayType(ProtobufReader r, FeatureSpec& s) {
        // Fills in the caller's feature instead of returning a new one, since plain arrays and
        // states both come through here.
        s.isMultiArray = true;
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: ProtobufReader::appendVarints(f, s.shape, kMaxRank); break;
                case 2: s.dataType = ProtobufReader::asInt32(f); break;
                case 21: {  // enumeratedShapes { shapes: Shape { shape } }
                    ProtobufReader e = ProtobufReader::asMessage(f);
                    Field g;
                    while (e.next(g)) {
                        if (g.number != 1) continue;
                        // Each shape is limited to kMaxRank sizes, so this cap bounds the memory
                        // that a small file can claim.
                        if (s.enumeratedShapes.size() >= 4096) throw ProtobufError("too many enumerated shapes");
                        std::vector<std::int64_t> shape;
                        ProtobufReader sh = ProtobufReader::asMessage(g);
                        Field d;
                        while (sh.next(d))
                            if (d.number == 1) ProtobufReader::appendVarints(d, shape, kMaxRank);
                        s.enumeratedShapes.push_back(std::move(shape));
                    }
                    break;
                }
                case 31: {  // shapeRange { sizeRanges: SizeRange { lowerBound, upperBound } }
                    ProtobufReader e = ProtobufReader::asMessage(f);
                    Field g;
                    while (e.next(g)) {
                        if (g.number != 1) continue;
                        if (s.ranges.size() >= kMaxRank) throw ProtobufError("too many size ranges");
                        // A range without a lower bound starts at 0, and -1 marks an upper bound
                        // that was not given, which keeps it apart from a real 0.
                        std::int64_t lo = 0, hi = -1;
                        ProtobufReader sr = ProtobufReader::asMessage(g);
                        Field d;
                        while (sr.next(d)) {
                            if (d.number == 1) lo = ProtobufReader::asInt64(d);
                            else if (d.number == 2) hi = ProtobufReader::asInt64(d);
                        }
                        s.ranges.emplace_back(lo, hi);
                    }
                    break;
                }
                // The default comes as an integer, a float or a double under three field numbers;
                // all feed one member, so the last one read stays.
                case 41: s.defaultValue = ProtobufReader::asInt32(f); break;
                case 51: s.defaultValue = ProtobufReader::asFloat(f); break;
                case 61: s.defaultValue = ProtobufReader::asDouble(f); break;
                default: break;
            }
        }
    }

    FeatureSpec feature(ProtobufReader r) {
        FeatureSpec s;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) s.name = ProtobufReader::asString(f);
            else if (f.number == 2) s.shortDescription = ProtobufReader::asString(f);
            else if (f.number == 3) {
                ProtobufReader t = ProtobufReader::asMessage(f);
                Field g;
                // Other feature types are skipped, which leaves isMultiArray as it was, so a
                // caller can tell them from arrays. The optional flag sits beside the type in this
                // same message and applies to every kind.
                while (t.next(g)) {
                    if (g.number == 5) arrayType(ProtobufReader::asMessage(g), s);
                    else if (g.number == 8) {  // state { arrayType = 1 }
                        // A state wraps its array type in one more message; once unwrapped it is
                        // read like a plain array feature.
                        ProtobufReader st = ProtobufReader::asMessage(g);
                        Field a;
                        while (st.next(a))
                            if (a.number == 1) arrayType(ProtobufReader::asMessage(a), s);
                    } else if (g.number == 1000) {
                        s.isOptional = ProtobufReader::asBool(g);
                    }
                }
            }
        }
        return s;
    }

    // The fixed fields and the custom key and value pairs share one map. A custom pair named
    // author replaces the fixed author if it comes later on the wire, and is replaced if it comes
    // earlier.
    void metadata(ProtobufReader r, std::map<std::string, std::string>& out) {
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: out["shortDescription"] = ProtobufReader::asString(f); break;
                case 2: out["version"] = ProtobufReader::asString(f); break;
                case 3: out["author"] = ProtobufReader::asString(f); break;
                case 4: out["license"] = ProtobufReader::asString(f); break;
                case 100: {
                    ProtobufReader e = ProtobufReader::asMessage(f);
                    std::string k, v;
                    Field s;
                    while (e.next(s)) {
                        if (s.number == 1) k = ProtobufReader::asString(s);
                        else if (s.number == 2) v = ProtobufReader::asString(s);
                    }
                    out[k] = v;
                    break;
                }
                default: break;
            }
        }
    }

    void description(ProtobufReader r, ModelSpec& m) {
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1: m.inputs.push_back(feature(ProtobufReader::asMessage(f))); break;
                case 10: m.outputs.push_back(feature(ProtobufReader::asMessage(f))); break;
                case 13: m.states.push_back(feature(ProtobufReader::asMessage(f))); break;
                case 20: {
                    // A model with several functions describes the features of each one here,
                    // apart from the lists for the model as a whole. Both are kept as found,
                    // without merging or comparing them.
                    FunctionSpec fs;
                    ProtobufReader e = ProtobufReader::asMessage(f);
                    Field s;
                    while (e.next(s)) {
                        if (s.number == 1) fs.name = ProtobufReader::asString(s);
                        else if (s.number == 2) fs.inputs.push_back(feature(ProtobufReader::asMessage(s)));
                        else if (s.number == 3) fs.outputs.push_back(feature(ProtobufReader::asMessage(s)));
                        else if (s.number == 6) fs.states.push_back(feature(ProtobufReader::asMessage(s)));
                    }
                    m.functions.push_back(std::move(fs));
                    break;
                }
                case 21: m.defaultFunctionName = ProtobufReader::asString(f); break;
                case 100: metadata(ProtobufReader::asMessage(f), m.metadata); break;
                default: break;
            }
        }
    }

    // The number of Depth guards alive now. All recursive methods share it, so nesting through
    // types, values and blocks adds up to one limit.
    int depth_ = 0;
};

// Gives the model kind a readable name, and an unlisted field keeps its number: 999 becomes "model
// type 999".
std::string modelTypeName(std::uint32_t field) {
    switch (field) {
        case 200: return "pipelineClassifier";
        case 201: return "pipelineRegressor";
        case 202: return "pipeline";
        case 500: return "neuralNetwork";
        case 502: return "mlProgram";
        case 555: return "customModel";
        case 556: return "linkedModel";
        case 3000: return "serializedModel";
        default: return "model type " + std::to_string(field);
    }
}

}  // namespace

// Matches the whole name exactly and returns an empty string for anything else, leaving the error
// to the caller. A new opset has to be added here before function accepts programs that use it.
std::string opsetTagOf(std::string_view opset) {
    if (opset == "CoreML5") return "ios15";
    if (opset == "CoreML6") return "ios16";
    if (opset == "CoreML7") return "ios17";
    if (opset == "CoreML8") return "ios18";
    if (opset == "CoreML9") return "ios26";
    return {};
}

ModelSpec decodeModelSpec(std::string_view bytes) {
    ModelSpec m;
    Decoder d;
    ProtobufReader r(bytes);
    Field f;
    // A view into the caller's bytes, which have to stay alive until this call returns.
    std::string_view program;
    bool haveProgram = false;
    // Of the fields from 200 up, only length-delimited ones other than 1000 count as a model kind.
    // The first one seen names the model, unless an ML program follows.
    while (r.next(f)) {
        if (f.number == 1) {
            m.specificationVersion = ProtobufReader::asInt32(f);
        } else if (f.number == 2) {
            d.description(ProtobufReader::asMessage(f), m);
        } else if (f.number >= 200 && f.number != 1000 && f.type == ProtobufReader::WireType::bytes) {
            // The oneof of model kinds (fields 200 and up).
            if (m.modelType.empty()) m.modelType = modelTypeName(f.number);
            if (f.number == 502) {
                program = f.bytes;
                haveProgram = true;
                // Set even when another kind was seen first, so that modelType agrees with
                // hasProgram.
                m.modelType = "mlProgram";
            }
        }
    }
    // Decoding waits until the whole message is read, so if field 502 appears twice only the last
    // program is decoded. hasProgram is set after decoding has succeeded.
    if (haveProgram) {
        m.program = d.program(ProtobufReader(program));
        m.hasProgram = true;
    }
    // Ensures that modelType is never empty, so a message that reports it has something to show.
    if (m.modelType.empty()) m.modelType = "empty model";
    return m;
}

}  // namespace ml::package
