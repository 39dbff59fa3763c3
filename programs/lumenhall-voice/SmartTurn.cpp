/*
 * Obtains the turn model's files, decides whether the copies on disk may be used, and runs the
 * model on audio. load takes one of two paths: a source with a revision relies on that revision's
 * marker, and one without goes through loadTrusted, which compares the files with recorded
 * digests. Both use download when files are needed and write the marker only after it returns, so
 * an interrupted fetch leaves no new marker. A digest is tied to its file by index alone, in the
 * order of filePaths(). The loaded object then reuses one input array for each probability call.
 */
#include "programs/lumenhall-voice/SmartTurn.hpp"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpSession.hpp"
#include "platform/net/Sha256.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/PathConfinement.hpp"
#include "platform/system/SafeFile.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

// Set by the build (CMake cache variables of the same names).
#ifndef LUMENHALL_SMART_TURN_REVISION
#define LUMENHALL_SMART_TURN_REVISION ""
#endif
#ifndef LUMENHALL_SMART_TURN_SHA256_COREMLDATA
#define LUMENHALL_SMART_TURN_SHA256_COREMLDATA ""
#endif
#ifndef LUMENHALL_SMART_TURN_SHA256_ANALYTICS
#define LUMENHALL_SMART_TURN_SHA256_ANALYTICS ""
#endif
#ifndef LUMENHALL_SMART_TURN_SHA256_MODEL_MIL
#define LUMENHALL_SMART_TURN_SHA256_MODEL_MIL ""
#endif
#ifndef LUMENHALL_SMART_TURN_SHA256_WEIGHTS
#define LUMENHALL_SMART_TURN_SHA256_WEIGHTS ""
#endif

namespace lumenhall {

namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// Indexed like Source::sha256, so checkSource can name the setting at fault; keep the order of
// filePaths().
constexpr std::array<const char*, SmartTurn::fileCount> settingNames = {
    "LUMENHALL_SMART_TURN_SHA256_COREMLDATA",
    "LUMENHALL_SMART_TURN_SHA256_ANALYTICS",
    "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL",
    "LUMENHALL_SMART_TURN_SHA256_WEIGHTS",
};

// Upper-case digits are refused because digests are compared as text. For a commit, the check also
// keeps slashes and dots out of the marker's file name.
bool isLowerHex(const std::string& s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Runs before any request, so a malformed pin fails without touching the network or the folder. An
// empty digest passes, an empty revision does not.
void checkSource(const SmartTurn::Source& source) {
    if (!isLowerHex(source.revision, 40))
        throw VoiceError("LUMENHALL_SMART_TURN_REVISION must be a commit of 40 lower-case hexadecimal characters");
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        if (!source.sha256[i].empty() && !isLowerHex(source.sha256[i], 64))
            throw VoiceError(std::string(settingNames[i]) +
                             " must be a SHA-256 digest of 64 lower-case hexadecimal characters");
}

std::string fetch(const std::string& path, const std::string& revision, std::size_t maximumFileBytes) {
    const std::string url = zuruduve::ModelRegistry::resolveModel(SmartTurn::repository, path, revision);
    net::DataResponse reply;
    try {
        reply = zuruduve::HFClient::session().data(net::HttpRequest(url), maximumFileBytes);
    } catch (const net::UrlError& e) {
        // Only the size limit gets a message of its own; other transport errors keep their type
        // and code for the caller.
        if (e.code() != net::UrlError::Code::dataLengthExceedsMaximum) throw;
        throw VoiceError("the turn model's " + path + " is too large (over " + std::to_string(maximumFileBytes) +
                         " bytes)");
    }
    if (reply.response.statusCode != 200) throw VoiceError("couldn't download the turn model (" + path + ")");
    return std::move(reply.body);
}

// Never through a link planted in the folder, never half-written under the
// final name (platform::system::writeFileAtomically).
void save(const fs::path& file, const std::string& bytes) {
    try {
        platform::system::writeFileAtomically(file, bytes);
    } catch (const fs::filesystem_error& e) {
        // Rethrown under the final file's path with the original error code, so the caller sees
        // which file could not be saved and why.
        throw fs::filesystem_error("couldn't save the turn model", file, e.code());
    }
}

constexpr const char* checksumMismatch = "the turn model didn't match its checksum";
// Must stay equal to the prefix in markerName(): recordedTrust() searches with this one, and
// markers are written with that one.
constexpr const char* markerPrefix = ".ready-";
// A first-use marker is four short lines; anything much longer is not one.
constexpr std::uintmax_t maximumMarkerBytes = 4096;

// The repository's current commit of "main", from the hub's revision API.
std::string currentCommit() {
    // Turns the moving branch into one fixed commit, so that all four files are then fetched from
    // the same state of the repository.
    const std::string url = zuruduve::ModelRegistry::apiModels(SmartTurn::repository, "revision/main");
    net::DataResponse reply =
        zuruduve::HFClient::session().data(net::HttpRequest(url), net::HttpSession::listingBodyLimit);
    if (reply.response.statusCode != 200) throw VoiceError("couldn't look up the turn model's current commit");
    const auto json = platform::system::JsonReader::parse(reply.body, false);
    // Anything but an object with a well-formed "sha" string falls through to the error below, so
    // no malformed commit reaches a URL or a marker name.
    if (json.is_object()) {
        auto sha = json.find("sha");
        if (sha != json.end() && sha->is_string() && isLowerHex(sha->get<std::string>(), 40))
            return sha->get<std::string>();
    }
    throw VoiceError("the model hub gave no valid commit for the turn model");
}

// Fetches the four files at `revision` into `folder`, each written only after
// it matched its expected digest (an empty one: unchecked); returns the
// digests of what was written.
std::array<std::string, SmartTurn::fileCount> download(const fs::path& folder, const std::string& revision,
                                                       const std::array<std::string, SmartTurn::fileCount>& expected,
                                                       std::size_t maximumFileBytes) {
    std::array<std::string, SmartTurn::fileCount> digests;
    Output::emit(events::progress("turns", 0));
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i) {
        const std::string path = SmartTurn::filePaths()[i];
        // Cancelling between files leaves the ones already saved in place, but the callers have
        // not yet written a marker for this download.
        platform::system::checkCancellation();
        std::string bytes = fetch(path, revision, maximumFileBytes);
        digests[i] = net::sha256Hex(bytes);
        // Compared before saving, so a mismatching body never reaches the disk. Files saved
        // earlier in the loop stay, though, so a failure can leave a mix of old and new ones.
        if (!expected[i].empty() && digests[i] != expected[i]) throw VoiceError(checksumMismatch);
        // A file in the way of a subfolder goes; a subfolder that is a link
        // leading out of the folder is refused, as the library's downloads do.
        zuruduve::ModelCache::createDirectoryRobustly((folder / path).parent_path(), folder);
        save(platform::system::requireConfinedPath(folder, path), bytes);
        // The factor assumes four files: after the second one i is 1 and the progress is 0.5,
        // after the last it is 1.
        Output::emit(events::progress("turns", static_cast<double>(i + 1) * 0.25));
    }
    return digests;
}

// Whether every file on disk still has its recorded digest; an unreadable or
// missing file does not.
bool matches(const fs::path& folder, const SmartTurn::Trust& trust) {
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i) {
        try {
            if (net::sha256FileHex(folder / SmartTurn::filePaths()[i]) != trust.sha256[i]) return false;
        } catch (const fs::filesystem_error&) {
            return false;
        }
    }
    return true;
}

// Reads back what trustText() wrote. Lines may come in any order, since the path selects the slot,
// but the record is all or nothing: one unknown path, bad digest, repeated path or missing file
// makes it nullopt.
std::optional<SmartTurn::Trust> parseTrust(const std::string& commit, const std::string& text) {
    SmartTurn::Trust trust{commit, {}};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // Splits at the first blank only. A second blank or a trailing carriage return ends up in
        // the digest, which isLowerHex then refuses.
        const auto blank = line.find(' ');
        if (blank == std::string::npos) return std::nullopt;
        const std::string path = line.substr(0, blank);
        const std::string digest = line.substr(blank + 1);
        const auto& paths = SmartTurn::filePaths();
        auto at = std::find(paths.begin(), paths.end(), path);
        if (at == paths.end() || !isLowerHex(digest, 64)) return std::nullopt;
        std::string& slot = trust.sha256[static_cast<std::size_t>(at - paths.begin())];
        // A filled slot means the path was already listed; the record is dropped rather than
        // choosing between two digests.
        if (!slot.empty()) return std::nullopt;
        slot = digest;
    }
    // An empty text gets this far with no slot filled and is refused here. That is how the empty
    // marker of a pinned download is kept from counting as a first-use record.
    for (const auto& digest : trust.sha256)
        if (digest.empty()) return std::nullopt;
    return trust;
}

ml::MLModel loadModel(const fs::path& folder) {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    // The model is opened by its folder, which holds all four files, so they must be in place
    // before this call.
    return ml::MLModel::load(folder / SmartTurn::modelFolder, configuration);
}

}  // namespace

const std::array<const char*, SmartTurn::fileCount>& SmartTurn::filePaths() {
    // This order is the index shared by the digest arrays, settingNames, builtIn() and
    // trustText(); changing it means changing the others too.
    static const std::array<const char*, fileCount> paths = {
        "smart_turn.mlmodelc/coremldata.bin",
        "smart_turn.mlmodelc/analytics/coremldata.bin",
        "smart_turn.mlmodelc/model.mil",
        "smart_turn.mlmodelc/weights/weight.bin",
    };
    return paths;
}

SmartTurn::Source SmartTurn::Source::builtIn() {
    Source s;
    s.revision = LUMENHALL_SMART_TURN_REVISION;
    s.sha256 = {LUMENHALL_SMART_TURN_SHA256_COREMLDATA, LUMENHALL_SMART_TURN_SHA256_ANALYTICS,
                LUMENHALL_SMART_TURN_SHA256_MODEL_MIL, LUMENHALL_SMART_TURN_SHA256_WEIGHTS};
    return s;
}

std::vector<SmartTurn::File> SmartTurn::files(const Source& source) {
    std::vector<File> out;
    for (std::size_t i = 0; i < fileCount; ++i) {
        File f{filePaths()[i], std::nullopt};
        // An empty digest becomes nullopt, so the caller can tell an unchecked file from one with
        // a digest.
        if (!source.sha256[i].empty()) f.sha256 = source.sha256[i];
        out.push_back(std::move(f));
    }
    return out;
}

std::string SmartTurn::markerName(const std::string& revision) { return ".ready-" + revision; }

SmartTurn SmartTurn::load(const fs::path& folder) { return load(folder, Source::builtIn()); }

std::string SmartTurn::trustText(const Trust& trust) {
    std::string text;
    // The paths must hold no blank, because parseTrust() ends the path at the first one.
    for (std::size_t i = 0; i < fileCount; ++i) text += std::string(filePaths()[i]) + " " + trust.sha256[i] + "\n";
    return text;
}

std::optional<SmartTurn::Trust> SmartTurn::recordedTrust(const fs::path& folder) {
    std::optional<Trust> newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the loop does not run and the result is
    // nullopt, which sends loadTrusted() to a first fetch.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(markerPrefix, 0) != 0) continue;
        const std::string commit = name.substr(std::string(markerPrefix).size());
        // A link is no record, whatever it leads to.
        if (!isLowerHex(commit, 40) || !platform::system::isPlainFile(it->path())) continue;
        std::error_code fileError;
        const auto time = fs::last_write_time(it->path(), fileError);
        // Only strictly older markers are skipped. With equal times the one met later wins, and
        // directory order is unspecified.
        if (fileError || (newest && time < newestTime)) continue;
        const auto text = platform::system::readPlainFile(it->path(), maximumMarkerBytes);
        if (!text) continue;
        // newest and newestTime change only after a successful parse, so a damaged newer marker
        // does not hide an older valid one.
        if (auto trust = parseTrust(commit, *text)) {
            newest = std::move(trust);
            newestTime = time;
        }
    }
    return newest;
}

SmartTurn SmartTurn::load(const fs::path& folder, const Source& source) {
    // Must come before checkSource(), which would reject the empty revision of an unpinned source.
    if (!source.pinned()) return loadTrusted(folder, source);
    checkSource(source);
    const fs::path marker = folder / markerName(source.revision);

    // Only a plain file of its own counts: a link planted at the marker
    // (dangling, to itself or to a file elsewhere) does not.
    if (!platform::system::isPlainFile(marker)) {
        download(folder, source.revision, source.sha256, source.maximumFileBytes);
        try {
            // Written last, so a download that threw leaves no marker and the next start fetches
            // all four files again.
            platform::system::writeFileAtomically(marker, "");
        } catch (const fs::filesystem_error&) {
            // Not fatal: without the marker the next start fetches again.
        }
    }
    return SmartTurn(loadModel(folder));
}

SmartTurn SmartTurn::loadTrusted(const fs::path& folder, const Source& source) {
    if (auto trust = recordedTrust(folder)) {
        if (!matches(folder, *trust)) {
            Output::log(std::string(checksumMismatch) + ", so it is fetched again at commit " + trust->commit);
            // Uses the recorded commit and digests, not the hub's current ones, so the repair must
            // reproduce the same files or throw the mismatch. The marker still describes them and
            // is not rewritten.
            download(folder, trust->commit, trust->sha256, source.maximumFileBytes);
        }
        return SmartTurn(loadModel(folder));
    }

    Trust trust{currentCommit(), {}};
    // The empty expected digests mean nothing is compared on this first fetch; the digests
    // returned become the record that later starts are held to.
    trust.sha256 = download(folder, trust.commit, {}, source.maximumFileBytes);
    const fs::path marker = folder / markerName(trust.commit);
    // Unlike the pinned marker, a failure to write this one is thrown, so the model is not loaded
    // without its record.
    save(marker, trustText(trust));
    Output::log("the turn model was trusted on first use at commit " + trust.commit +
                "; pin it with LUMENHALL_SMART_TURN_REVISION=" + trust.commit +
                " and the LUMENHALL_SMART_TURN_SHA256_* digests recorded in " + marker.string());
    return SmartTurn(loadModel(folder));
}

// The array of shape 1 by 128000 is allocated once here and overwritten by each probability()
// call, which is why two calls must not overlap.
SmartTurn::SmartTurn(ml::MLModel model)
    : model_(std::move(model)), input_({1, inputLength}, ml::MLMultiArrayDataType::Float32) {}

// Returns 1.0, the value for a finished turn, so a broken model does not hold the conversation
// open. The flag is not reset, so later failures of the same object stay silent.
float SmartTurn::failed(const std::string& reason) {
    if (!failureLogged_) {
        failureLogged_ = true;
        Output::log("the turn model failed, so pauses end the turn at once: " + reason);
    }
    return 1.0f;
}

float SmartTurn::probability(std::span<const float> audio) {
    const std::size_t length = static_cast<std::size_t>(inputLength);
    // With 48000 samples, 80000 zeros are followed by all 48000. With 200000, the oldest 72000 are
    // dropped and no zeros are needed. Empty audio gives all zeros.
    const std::size_t n = std::min(audio.size(), length);
    float* data = static_cast<float*>(input_.dataPointer());
    // The padding has to be written each time, because the array still holds the previous call's
    // samples.
    std::fill(data, data + (length - n), 0.0f);
    std::copy(audio.end() - static_cast<std::ptrdiff_t>(n), audio.end(), data + (length - n));
    try {
        ml::MLDictionaryFeatureProvider features({{inputFeature, input_}});
        auto result = model_.prediction(features);
        auto value = result.featureValue(outputFeature);
        if (!value) return failed("it gave no \"probability\"");
        auto array = value->multiArrayValue();
        if (!array) return failed("its \"probability\" is not a multi-array");
        // Guards the read of element 0 below, which needs at least one value.
        if (array->count() < 1) return failed("its \"probability\" is empty");
        return static_cast<float>((*array)[0]);
    } catch (const zuruduve::CancellationError&) {
        // Placed ahead of the general handlers so that cancellation is not turned into a
        // probability.
        throw;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("an unknown error");
    }
}

}  // namespace lumenhall
