/*
 * Turns a model package into a compiled folder and keeps that folder beside the package for reuse.
 * compiledFolderFor compares the stamp stored in the kept folder with one computed from the
 * package, and when they differ has compilePackage fill a private folder that is then renamed into
 * place. compilePackage follows the manifest to the specification, decodes it, checks names,
 * attaches shape information, prints the program and parses the text back before it writes a file.
 * probePackageBytes runs the middle of that path in memory. Calls share the kept folder on disk
 * and a counter for temporary names.
 */
#include "platform/ml/package/PackageCompiler.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/package/MilWriter.hpp"
#include "platform/ml/package/ModelSpec.hpp"
#include "platform/ml/package/ProtobufReader.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/PathConfinement.hpp"
#include "platform/system/SafeFile.hpp"

namespace ml::package {

namespace fs = std::filesystem;

namespace {

// 2 << 30 is 2 GiB and 1 << 20 below is 1 MiB. readFile takes them as inclusive limits: a file of
// exactly that size still loads.
constexpr std::uintmax_t kMaxSpecBytes = std::uintmax_t{2} << 30;
constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{1} << 20;
// compilePackage writes this file and compiledFolderFor compares it, so both must use the one
// name.
constexpr const char* kStampName = "package-source.stamp";

// The size is checked against the cap before the buffer is allocated, so an oversized file costs
// no memory. A file that cannot be opened, or that shrinks between the size query and the read,
// makes read() fail and ends in the same error.
std::string readFile(const fs::path& p, std::uintmax_t cap) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) throw MLModelError::malformedModel(p.string(), 0, "cannot read the file");
    if (size > cap) throw MLModelError::malformedModel(p.string(), 0, "the file is too large");
    std::ifstream in(p, std::ios::binary);
    std::string s(static_cast<std::size_t>(size), '\0');
    if (!in.read(s.data(), static_cast<std::streamsize>(size))) throw MLModelError::malformedModel(p.string(), 0, "cannot read the file");
    return s;
}

// Beside the package, in a folder others may write to: never through a link.
void writeFile(const fs::path& p, const std::string& bytes) {
    try {
        platform::system::writeFileAtomically(p, bytes);
    } catch (const fs::filesystem_error&) {
        // Callers see a failed write as MLModelError like other package errors; exceptions of
        // another type pass through unchanged.
        throw MLModelError::malformedModel(p.string(), 0, "cannot write the file");
    }
}

// A relative path that stays inside its folder.
bool confined(const std::string& rel) {
    // A NUL could cut the name short at the system call, and a backslash is a separator on some
    // platforms but an ordinary character on others, so both are refused outright.
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return false;
    const fs::path p(rel);
    // Joining with operator/ drops the left side when the right side is absolute, so such a path
    // would replace the package folder instead of extending it.
    if (p.is_absolute()) return false;
    // The comparison is by whole component: "a/../b" is refused even though it would end up
    // inside, while "a..b" is an ordinary name.
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// Accepts "1.0.0" and "0.9.5"; refuses "1.0.1" as too new, "1.0" for its missing part and
// "1.0.0-rc" for the trailing text.
bool validVersion(const std::string& v) {
    // Three dot-separated non-negative integers, not newer than 1.0.0.
    int parts[3] = {0, 0, 0}, n = 0;
    std::size_t i = 0;
    while (n < 3) {
        if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return false;
        long x = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
            x = x * 10 + (v[i++] - '0');
            // Tested after each digit, so x stays small enough that the next multiplication by ten
            // cannot overflow, however long the digit run is.
            if (x > 1000000) return false;
        }
        parts[n++] = static_cast<int>(x);
        if (n < 3) {
            if (i >= v.size() || v[i] != '.') return false;
            ++i;
        }
    }
    if (i != v.size()) return false;
    return parts[0] < 1 || (parts[0] == 1 && parts[1] == 0 && parts[2] == 0);
}

// The root model item of the manifest, as a path under Data/.
fs::path rootModel(const fs::path& package) {
    // The lookup goes from rootModelIdentifier to the entry of that key in itemInfoEntries, then
    // to the entry's "path". Each step checks presence and JSON type before the value is used,
    // because get<std::string>() throws the JSON library's own exception on another type.
    const fs::path manifestPath = package / "Manifest.json";
    std::error_code ec;
    if (!fs::is_regular_file(manifestPath, ec)) throw MLModelError::malformedModel(manifestPath.string(), 0, "missing");
    const auto manifest = platform::system::JsonReader::parse(readFile(manifestPath, kMaxManifestBytes), false);
    auto bad = [&](const std::string& why) { return MLModelError::malformedModel(manifestPath.string(), 0, why); };
    if (!manifest.is_object()) throw bad("not a JSON object");
    const auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string() || !validVersion(version->get<std::string>()))
        throw bad("unsupported fileFormatVersion");
    const auto items = manifest.find("itemInfoEntries");
    const auto root = manifest.find("rootModelIdentifier");
    if (items == manifest.end() || !items->is_object() || root == manifest.end() || !root->is_string())
        throw bad("itemInfoEntries and rootModelIdentifier are required");
    const auto entry = items->find(root->get<std::string>());
    if (entry == items->end() || !entry->is_object()) throw bad("the root model item is not listed");
    const auto path = entry->find("path");
    if (path == entry->end() || !path->is_string() || !confined(path->get<std::string>())) throw bad("the root model item has no valid path");
    // The path was checked by confined() just above; that has to happen before this join.
    const fs::path model = package / "Data" / path->get<std::string>();
    if (!fs::is_regular_file(model, ec)) throw MLModelError::malformedModel(model.string(), 0, "the model specification is missing");
    return model;
}

// Accepts letters, digits, '_' and '@', with no digit in first place: "x_1" passes, while "1x",
// "a-b" and the empty string do not. The casts to unsigned char are needed because isalpha and
// isalnum are undefined for negative char values.
bool identifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '@')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@')) return false;
    return true;
}

// Walks a block and its nested blocks before the program is printed, so that a name with spaces,
// quotes or punctuation is reported here instead of changing the structure of the text. The
// outermost block has depth 0 and depth 32 is still accepted; the limit bounds the recursion on
// hostile nesting.
void checkNames(const mil::Block& b, const std::string& file, int depth) {
    if (depth > 32) throw MLModelError::malformedModel(file, 0, "blocks nested too deep");
    auto need = [&](const std::string& s, const char* what) {
        // The message quotes at most 64 bytes of the name, which comes from the file and may be
        // very long.
        if (!identifier(s)) throw MLModelError::malformedModel(file, 0, std::string("invalid ") + what + " '" + s.substr(0, 64) + "'");
    };
    for (const auto& in : b.inputs) need(in.name, "name");
    for (const auto& out : b.outputs) need(out, "name");
    for (const auto& op : b.operations) {
        need(op.type, "operation");
        for (const auto& o : op.outputs) need(o.name, "name");
        for (const auto& [k, a] : op.inputs) {
            need(k, "argument name");
            // A binding that carries a value is a literal and has no name to check; the others
            // refer to a named value.
            for (const auto& bind : a.bindings)
                if (!bind.value) need(bind.name, "name");
        }
        for (const auto& [k, v] : op.attributes) need(k, "attribute name");
        for (const auto& nb : op.blocks) checkNames(nb, file, depth + 1);
    }
}

// ---- function attributes for flexible shapes ----------------------------------------

mil::ValueType scalarType(mil::DType t) {
    mil::ValueType v;
    v.dtype = t;
    return v;
}

// Lets a complete literal, type included, serve as one item of a dict or tuple payload. The
// builders below nest through it.
mil::Payload wrap(mil::Literal l) {
    mil::Payload p;
    p.kind = mil::Payload::Kind::value;
    p.value = std::make_shared<mil::Literal>(std::move(l));
    return p;
}

mil::Literal stringLiteral(const std::string& s) {
    mil::Literal l;
    l.type = scalarType(mil::DType::string);
    l.payload.kind = mil::Payload::Kind::strings;
    l.payload.strings = {s};
    return l;
}

// Builds a one-dimensional int32 list whose single dimension is the element count: {1, 8} gets
// dims {2}, and an empty vector gets dims {0}. The payload keeps numbers as double.
mil::Literal intsLiteral(const std::vector<std::int64_t>& v) {
    mil::Literal l;
    l.type = scalarType(mil::DType::int32);
    l.type.dims = {static_cast<std::int64_t>(v.size())};
    l.payload.kind = mil::Payload::Kind::numbers;
    for (auto x : v) l.payload.numbers.push_back(static_cast<double>(x));
    return l;
}

// The items form one flat list in which keys and values alternate, so callers must push them in
// pairs and in that order.
mil::Literal dictLiteral(std::vector<mil::Payload> items) {
    mil::Literal l;
    l.type.kind = mil::ValueType::Kind::dict;
    mil::ValueType shapes = scalarType(mil::DType::int32);
    shapes.dims = {mil::kUnknownDim};
    l.type.children = {scalarType(mil::DType::string), shapes};
    l.payload.kind = mil::Payload::Kind::dict;
    l.payload.items = std::move(items);
    return l;
}

mil::Literal tupleLiteral(std::vector<mil::Payload> items) {
    mil::Literal l;
    l.type.kind = mil::ValueType::Kind::tuple;
    l.payload.kind = mil::Payload::Kind::tuple;
    l.payload.items = std::move(items);
    return l;
}

// Describes the flexible inputs of one function as a tuple of (section name, dict) pairs, or
// returns nullopt when no input is flexible. An input "x" without a shape and with ranges (1, 512)
// and (8, 8) gives DefaultShapes x = [1, 8] and RangeDims x = [1, 512, 8, 8].
std::optional<mil::Literal> flexibility(const std::vector<FeatureSpec>& inputs) {
    std::vector<mil::Payload> defaults, ranges, enumerated;
    for (const auto& f : inputs) {
        if (f.ranges.empty() && f.enumeratedShapes.empty()) continue;
        // The default shape is the declared one, else the first enumerated shape, else the lower
        // bound of each range.
        std::vector<std::int64_t> def = f.shape;
        if (def.empty() && !f.enumeratedShapes.empty()) def = f.enumeratedShapes.front();
        if (def.empty())
            for (const auto& r : f.ranges) def.push_back(r.first);
        defaults.push_back(wrap(stringLiteral(f.name)));
        defaults.push_back(wrap(intsLiteral(def)));
        if (!f.ranges.empty()) {
            std::vector<std::int64_t> flat;
            // Each dimension takes two neighbouring numbers, lower then upper. A negative upper
            // bound, meaning unbounded, is passed on as it is.
            for (const auto& [lo, hi] : f.ranges) {
                flat.push_back(lo);
                flat.push_back(hi);
            }
            ranges.push_back(wrap(stringLiteral(f.name)));
            ranges.push_back(wrap(intsLiteral(flat)));
        }
        for (std::size_t k = 0; k < f.enumeratedShapes.size(); ++k) {
            // Each enumerated shape gets its own key made of the input name and its index, such as
            // "x_0" and "x_1", with a one-entry dict from the input name to the shape as its
            // value.
            enumerated.push_back(wrap(stringLiteral(f.name + "_" + std::to_string(k))));
            enumerated.push_back(wrap(dictLiteral({wrap(stringLiteral(f.name)), wrap(intsLiteral(f.enumeratedShapes[k]))})));
        }
    }
    // Each flexible input adds a default shape, so an empty list here means that no input was
    // flexible and no attribute is needed.
    if (defaults.empty()) return std::nullopt;
    std::vector<mil::Payload> sections;
    sections.push_back(wrap(tupleLiteral({wrap(stringLiteral("DefaultShapes")), wrap(dictLiteral(std::move(defaults)))})));
    if (!ranges.empty()) sections.push_back(wrap(tupleLiteral({wrap(stringLiteral("RangeDims")), wrap(dictLiteral(std::move(ranges)))})));
    if (!enumerated.empty())
        sections.push_back(wrap(tupleLiteral({wrap(stringLiteral("EnumeratedShapes")), wrap(dictLiteral(std::move(enumerated)))})));
    return tupleLiteral(std::move(sections));
}

// ---- metadata.json ------------------------------------------------------------------

std::string dataTypeName(std::int32_t raw) {
    switch (raw) {
        case 65552: return "Float16";
        case 65568: return "Float32";
        case 65600: return "Double";
        case 131104: return "Int32";
        case 131080: return "Int8";
        default: return "Float32";
    }
}

// Shape and flags are written as text, not as JSON arrays or booleans: dimensions 1 and 3 become
// "[1, 3]", and a flag becomes "0" or "1". The default value stays a number and appears just for
// an optional input that has one.
nlohmann::ordered_json featureJson(const FeatureSpec& f) {
    nlohmann::ordered_json e;
    std::string shape = "[";
    for (std::size_t i = 0; i < f.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(f.shape[i]);
    shape += "]";
    e["name"] = f.name;
    e["type"] = "MultiArray";
    e["dataType"] = dataTypeName(f.dataType);
    e["shape"] = shape;
    e["hasShapeFlexibility"] = f.ranges.empty() && f.enumeratedShapes.empty() ? "0" : "1";
    e["isOptional"] = f.isOptional ? "1" : "0";
    e["shortDescription"] = f.shortDescription;
    if (f.isOptional && f.defaultValue) e["defaultValue"] = *f.defaultValue;
    return e;
}

// Takes the feature lists from fn, or from the top level of the specification when fn is null. The
// result is an array holding one object, and ordered_json keeps its keys in the order they are
// assigned here.
std::string metadataJson(const ModelSpec& spec, const FunctionSpec* fn) {
    const auto& inputs = fn ? fn->inputs : spec.inputs;
    const auto& outputs = fn ? fn->outputs : spec.outputs;
    const auto& states = fn ? fn->states : spec.states;
    nlohmann::ordered_json m;
    m["metadataOutputVersion"] = "3.0";
    m["specificationVersion"] = spec.specificationVersion;
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    m["isUpdatable"] = "0";
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    for (const auto& [k, v] : spec.metadata) {
        // These four keys become top-level entries; other metadata goes under userDefinedMetadata,
        // which is written even when empty.
        if (k == "author" || k == "license" || k == "version" || k == "shortDescription") m[k] = v;
        else user[k] = v;
    }
    m["userDefinedMetadata"] = user;
    for (const auto* list : {&inputs, &outputs, &states}) {
        // The list is recognised by its address, so the references above must stay bound to three
        // distinct vectors.
        const char* key = list == &inputs ? "inputSchema" : list == &outputs ? "outputSchema" : "stateSchema";
        m[key] = nlohmann::ordered_json::array();
        for (const auto& f : *list) m[key].push_back(featureJson(f));
    }
    if (!spec.defaultFunctionName.empty()) m["defaultFunctionName"] = spec.defaultFunctionName;
    m["method"] = "predict";
    return nlohmann::ordered_json::array({m}).dump(2);
}

// One line for the manifest and one for the specification, each with file name, size and
// modification time. The contents are not read, which keeps the check cheap for large models. The
// error_code overloads put error values into the text instead of throwing when a file cannot be
// queried.
std::string stampOf(const fs::path& package, const fs::path& model) {
    std::string s;
    for (const fs::path& p : {package / "Manifest.json", model}) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        const auto time = fs::last_write_time(p, ec);
        s += p.filename().string() + " " + std::to_string(size) + " " +
             std::to_string(time.time_since_epoch().count()) + "\n";
    }
    return s;
}

// The plain files of the package's weights folder; a folder that cannot be
// read makes the package malformed, never a file-system error.
void copyWeights(const fs::path& package, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Weights are optional: without such a folder nothing is copied and no empty one is created.
    if (!fs::is_directory(from, ec)) return;
    // A folder reached through a link must still be part of the package.
    if (fs::is_symlink(fs::symlink_status(from, ec)) && !platform::system::isInside(package, from))
        throw MLModelError::malformedModel(from.string(), 0, "the weights folder leads out of the package");
    try {
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(from)) {
            // The scan does not descend, so subfolders are skipped together with links and special
            // files.
            if (e.is_symlink() || !e.is_regular_file()) continue;  // nothing that leads out of the package
            fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
        }
    } catch (const fs::filesystem_error& e) {
        throw MLModelError::malformedModel(from.string(), 0, "cannot read the weights (" + e.code().message() + ")");
    }
}

}  // namespace

void compilePackage(const fs::path& package, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(package, ec)) throw MLModelError::modelNotFound(package.string());
    if (!fs::is_directory(package, ec)) throw MLModelError::malformedModel(package.string(), 0, "a model package is a folder");
    const fs::path modelPath = rootModel(package);
    const std::string file = modelPath.string();
    ModelSpec spec;
    try {
        spec = decodeModelSpec(readFile(modelPath, kMaxSpecBytes));
    } catch (const MLModelError&) {
        // readFile's errors already carry their path and reason, so they pass unchanged; decoder
        // exceptions are wrapped below with the specification's path.
        throw;
    } catch (const std::exception& e) {
        throw MLModelError::malformedModel(file, 0, e.what());
    }
    if (!spec.hasProgram)
        throw MLModelError::unsupportedOperation(spec.modelType + " model (only ML Programs are supported)",
                                                 "specification version " + std::to_string(spec.specificationVersion));
    mil::Program& program = spec.program;
    // The default function first: it is the one a load without a function name selects.
    std::string def = spec.defaultFunctionName;
    // The name given by the specification wins, then "main", then the first function in program
    // order.
    if (def.empty()) def = program.function("main") ? "main" : program.functions.front().name;
    // The partition is stable, so the remaining functions keep their order: a, main, b with
    // default main becomes main, a, b.
    std::stable_partition(program.functions.begin(), program.functions.end(), [&](const mil::Function& f) { return f.name == def; });
    for (auto& f : program.functions) {
        if (!identifier(f.name)) throw MLModelError::malformedModel(file, 0, "invalid function name");
        for (const auto& in : f.inputs)
            if (!identifier(in.name)) throw MLModelError::malformedModel(file, 0, "invalid input name");
        checkNames(f.body, file, 0);
        // Interface descriptions are matched to program functions by name, and the pointer stays
        // null when there is none.
        const FunctionSpec* fs = nullptr;
        for (const auto& d : spec.functions)
            if (d.name == f.name) fs = &d;
        // Without a description of its own, the default function falls back to the model's
        // top-level inputs; another function gets an empty list and therefore no attribute.
        if (auto flex = flexibility(fs ? fs->inputs : (f.name == def ? spec.inputs : std::vector<FeatureSpec>{})))
            f.attributes.emplace_back("FlexibleShapeInformation", std::move(*flex));
    }
    // Printing and parsing both come before the destination is created, so a program that fails
    // here leaves no output behind.
    const std::string text = writeMilText(program);
    mil::parseProgram(text, file);  // what load will read must parse

    // metadata.json describes the default function; with a null pointer metadataJson uses the
    // top-level lists.
    const FunctionSpec* defSpec = nullptr;
    for (const auto& d : spec.functions)
        if (d.name == def) defSpec = &d;
    // This also creates the destination itself. A failure is thrown as filesystem_error, which
    // compiledFolderFor turns into MLModelError.
    fs::create_directories(destination / "analytics");
    writeFile(destination / "model.mil", text);
    writeFile(destination / "metadata.json", metadataJson(spec, defSpec));
    std::string core(64, '\0');
    const std::uint32_t marker = 502;
    // The marker fills the first four bytes in host byte order and the other 60 stay zero.
    std::memcpy(core.data(), &marker, 4);
    writeFile(destination / "coremldata.bin", core);
    writeFile(destination / "analytics" / "coremldata.bin", std::string(16, '\0'));
    copyWeights(package, modelPath.parent_path() / "weights", destination / "weights");
    // Written last, so a folder that holds the stamp has been through the steps above.
    writeFile(destination / kStampName, stampOf(package, modelPath));
}

fs::path compiledFolderFor(const fs::path& package) {
    std::error_code ec;
    if (!fs::exists(package, ec)) throw MLModelError::modelNotFound(package.string());
    fs::path pkg = package;
    // A trailing slash leaves the filename empty, and stem() would then be empty too; the parent
    // path is the same folder without the slash.
    if (pkg.filename().empty()) pkg = pkg.parent_path();  // "X.mlpackage/"
    const fs::path kept = pkg.parent_path() / (pkg.stem().string() + ".mlmodelc");
    const fs::path modelPath = rootModel(pkg);
    const std::string stamp = stampOf(pkg, modelPath);
    // True when the kept folder has its model.mil and a stamp equal to the package's present one.
    // It is evaluated again after a failed rename.
    auto current = [&] {
        std::error_code e;
        if (!fs::is_regular_file(kept / "model.mil", e)) return false;
        // A stamp is trusted only as a plain file of its own, never through a link.
        return platform::system::readPlainFile(kept / kStampName, 1 << 16) == stamp;
    };
    if (current()) return kept;
    // Compile beside the package under a private name, then move into place.
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the counter separates calls within one; the random
    // number guards against a leftover from an earlier process with the same id. Sharing the
    // parent folder with the final name keeps the rename within one directory.
    const fs::path tmp = pkg.parent_path() / ("." + pkg.stem().string() + ".mlmodelc.partial-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}()));
    try {
        compilePackage(pkg, tmp);
        // A directory cannot be renamed over a non-empty one, so the old result goes first. If it
        // could not be removed, or another process has put its own in place, the rename reports
        // the failure through ec.
        fs::remove_all(kept, ec);
        fs::rename(tmp, kept, ec);
        if (ec) {
            fs::remove_all(tmp, ec);
            if (current()) return kept;  // another process compiled it meanwhile
            throw MLModelError::malformedModel(kept.string(), 0, "cannot keep the compiled model beside the package");
        }
    } catch (const fs::filesystem_error& e) {
        fs::remove_all(tmp, ec);
        throw MLModelError::malformedModel(kept.string(), 0,
                                           "cannot keep the compiled model beside the package (" + e.code().message() + ")");
    } catch (...) {
        // Removing a folder that is already gone is no error, so this also suits failures from
        // before it was created or after it was deleted.
        fs::remove_all(tmp, ec);
        throw;
    }
    return kept;
}

// Needs no package folder: it decodes, checks, prints and parses back in memory. The listed
// exception types count as a refusal and give false; others reach the caller.
bool probePackageBytes(const std::uint8_t* data, std::size_t size) {
    try {
        ModelSpec spec = decodeModelSpec(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!spec.hasProgram) return false;
        for (auto& f : spec.program.functions) {
            if (!identifier(f.name)) return false;
            checkNames(f.body, "model.mlmodel", 0);
            // Each function is given the top-level inputs here, so one flexible input exercises
            // the attribute printing for each of them.
            if (auto flex = flexibility(spec.inputs)) f.attributes.emplace_back("FlexibleShapeInformation", std::move(*flex));
        }
        mil::parseProgram(writeMilText(spec.program), "model.mil");
        return true;
    } catch (const ProtobufError&) {
    } catch (const MLModelError&) {
    } catch (const std::length_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

}  // namespace ml::package
