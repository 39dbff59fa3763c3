#include "programs/lumenhall-voice/SmartTurn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpSession.hpp"
#include "platform/net/HttpStreamDelegate.hpp"
#include "platform/net/HttpTask.hpp"
#include "platform/net/Sha256.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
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

constexpr std::array<const char*, SmartTurn::fileCount> settingNames = {
    "LUMENHALL_SMART_TURN_SHA256_COREMLDATA",
    "LUMENHALL_SMART_TURN_SHA256_ANALYTICS",
    "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL",
    "LUMENHALL_SMART_TURN_SHA256_WEIGHTS",
};

bool isLowerHex(const std::string& s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void checkSource(const SmartTurn::Source& source) {
    if (source.revision.empty()) {
        std::string names;
        for (const char* n : settingNames) names += std::string(", ") + n;
        throw VoiceError(
            "the turn model isn't pinned in this build: configure it with LUMENHALL_SMART_TURN_REVISION (the "
            "commit of bellwright/Smart-Turn-v3.2-CoreML to fetch) and the SHA-256 digests" +
            names.substr(1));
    }
    if (!isLowerHex(source.revision, 40))
        throw VoiceError("LUMENHALL_SMART_TURN_REVISION must be a commit of 40 lower-case hexadecimal characters");
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        if (!source.sha256[i].empty() && !isLowerHex(source.sha256[i], 64))
            throw VoiceError(std::string(settingNames[i]) +
                             " must be a SHA-256 digest of 64 lower-case hexadecimal characters");
}

// Keeps the body in memory up to a cap; anything but a 200 ends the
// transfer at its head.
class BodyCollector final : public net::HttpStreamDelegate {
public:
    BodyCollector(net::HttpTask& task, std::size_t cap) : task_(task), cap_(cap) {}

    Disposition didReceiveResponse(const net::HttpResponse& response) override {
        if (response.statusCode != 200) {
            refusedStatus = true;
            return Disposition::cancel;
        }
        if (response.expectedContentLength > 0 &&
            static_cast<std::uint64_t>(response.expectedContentLength) > cap_) {
            tooLarge = true;
            return Disposition::cancel;
        }
        return Disposition::allow;
    }

    void didReceiveData(const char* data, std::size_t size) override {
        if (tooLarge) return;
        if (size > cap_ - body.size()) {
            tooLarge = true;
            body.clear();
            task_.cancel();
            return;
        }
        body.append(data, size);
    }

    std::string body;
    bool refusedStatus = false;
    bool tooLarge = false;

private:
    net::HttpTask& task_;
    std::size_t cap_;
};

std::string fetch(const std::string& path, const SmartTurn::Source& source) {
    const std::string url = zuruduve::ModelRegistry::resolveModel(SmartTurn::repository, path, source.revision);
    auto task = zuruduve::HFClient::session().makeTask(net::HttpRequest(url));
    BodyCollector collector(*task, source.maximumFileBytes);
    net::HttpCompletion completion = task->run(collector);
    if (collector.refusedStatus) throw VoiceError("couldn't download the turn model (" + path + ")");
    if (collector.tooLarge)
        throw VoiceError("the turn model's " + path + " is too large (over " +
                         std::to_string(source.maximumFileBytes) + " bytes)");
    if (completion.error) std::rethrow_exception(completion.error);
    if (!completion.response) throw VoiceError("couldn't download the turn model (" + path + ")");
    return std::move(collector.body);
}

[[noreturn]] void throwWriteError(const fs::path& file, int error) {
    throw fs::filesystem_error("couldn't save the turn model", file, std::error_code(error, std::generic_category()));
}

// Written beside the target, flushed to disk and renamed over it, so neither
// a reader nor a crash ever leaves a half-written file under the final name.
void writeAtomically(const fs::path& file, const std::string& bytes) {
    fs::path temporary = file;
    temporary += ".download";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throwWriteError(temporary, errno);
    auto fail = [&](int error) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throwWriteError(temporary, error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throwWriteError(temporary, error);
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("couldn't save the turn model", file, ec);
    }
}

}  // namespace

const std::array<const char*, SmartTurn::fileCount>& SmartTurn::filePaths() {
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
        if (!source.sha256[i].empty()) f.sha256 = source.sha256[i];
        out.push_back(std::move(f));
    }
    return out;
}

std::string SmartTurn::markerName(const std::string& revision) { return ".ready-" + revision; }

SmartTurn SmartTurn::load(const fs::path& folder) { return load(folder, Source::builtIn()); }

SmartTurn SmartTurn::load(const fs::path& folder, const Source& source) {
    checkSource(source);
    const fs::path modelURL = folder / modelFolder;
    const fs::path marker = folder / markerName(source.revision);

    if (!fs::exists(marker)) {
        Output::emit(events::progress("turns", 0));
        const auto entries = files(source);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const File& file = entries[i];
            platform::system::checkCancellation();
            std::string bytes = fetch(file.path, source);
            if (file.sha256 && net::sha256Hex(bytes) != *file.sha256)
                throw VoiceError("the turn model didn't match its checksum");
            const fs::path target = folder / file.path;
            fs::create_directories(target.parent_path());
            writeAtomically(target, bytes);
            Output::emit(events::progress("turns", static_cast<double>(i + 1) * 0.25));
        }
        // Not checked: without the marker the next start fetches again.
        if (int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
    }

    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    return SmartTurn(ml::MLModel::load(modelURL, configuration));
}

SmartTurn::SmartTurn(ml::MLModel model)
    : model_(std::move(model)), input_({1, inputLength}, ml::MLMultiArrayDataType::Float32) {}

float SmartTurn::failed(const std::string& reason) {
    if (!failureLogged_) {
        failureLogged_ = true;
        Output::log("the turn model failed, so pauses end the turn at once: " + reason);
    }
    return 1.0f;
}

float SmartTurn::probability(std::span<const float> audio) {
    const std::size_t length = static_cast<std::size_t>(inputLength);
    const std::size_t n = std::min(audio.size(), length);
    float* data = static_cast<float*>(input_.dataPointer());
    std::fill(data, data + (length - n), 0.0f);
    std::copy(audio.end() - static_cast<std::ptrdiff_t>(n), audio.end(), data + (length - n));
    try {
        ml::MLDictionaryFeatureProvider features({{inputFeature, input_}});
        auto result = model_.prediction(features);
        auto value = result.featureValue(outputFeature);
        if (!value) return failed("it gave no \"probability\"");
        auto array = value->multiArrayValue();
        if (!array) return failed("its \"probability\" is not a multi-array");
        if (array->count() < 1) return failed("its \"probability\" is empty");
        return static_cast<float>((*array)[0]);
    } catch (const zuruduve::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("an unknown error");
    }
}

}  // namespace lumenhall
