/*
 * Serialises embeddings and their cluster numbers to compact JSON and stores the result on disk.
 * Encoding validates each record and builds the full text in memory before the writer touches the
 * file, and success is logged only after the write returns.
 */
#include "zuruduve/Diarizer/Offline/Clustering/EmbeddingExport.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/system/SafeFile.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace zuruduve {

namespace {

// Vector form of the check; the plain double overload below serves the two times. The record
// number in the message is the position in the embeddings list, not the chunk index.
template <typename T>
void requireFinite(const std::vector<T>& values, std::size_t record, const char* field) {
    for (T v : values)
        if (!std::isfinite(v))
            throw OfflineDiarizationError::exportFailed("non-finite value in " + std::string(field) + " of embedding " +
                                                        std::to_string(record));
}

void requireFinite(double value, std::size_t record, const char* field) {
    if (!std::isfinite(value))
        throw OfflineDiarizationError::exportFailed("non-finite value in " + std::string(field) + " of embedding " +
                                                    std::to_string(record));
}

}  // namespace

std::string encodeEmbeddingExport(const std::vector<TimedEmbedding>& embeddings,
                                  const std::vector<std::int64_t>& assignments) {
    // The ordered variant keeps keys in insertion order, so the assignments below fix the key
    // order in the output; the default json type would sort them.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // JSON has no notation for NaN or infinity and the library would write null for them, so
        // all four floating-point fields are checked before the object is built.
        requireFinite(e.startTime, i, "startTime");
        requireFinite(e.endTime, i, "endTime");
        requireFinite(e.embedding256, i, "embedding256");
        requireFinite(e.rho128, i, "rho128");
        nlohmann::ordered_json o;
        o["chunkIndex"] = e.chunkIndex;
        o["speakerIndex"] = e.speakerIndex;
        o["startFrame"] = e.startFrame;
        o["endFrame"] = e.endFrame;
        o["startTime"] = e.startTime;
        o["endTime"] = e.endTime;
        o["embedding256"] = e.embedding256;
        o["rho128"] = e.rho128;
        o["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t{-1};
        array.push_back(std::move(o));
    }
    return array.dump();
}

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    // Encoding comes first so that an exception from it leaves any existing file untouched.
    const std::string bytes = encodeEmbeddingExport(embeddings, assignments);
    // A private temporary renamed into place: a link planted beside the
    // export (the folder may be a shared one) is never written through.
    platform::system::writeFileAtomically(std::filesystem::path(path), bytes);
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace zuruduve
