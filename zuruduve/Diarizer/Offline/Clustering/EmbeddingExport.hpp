#pragma once
// Writes every embedding of a run, with its timing and speaker, as one JSON array.
#include <cstdint>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

// One object per embedding with the keys chunkIndex, speakerIndex,
// startFrame, endFrame, startTime, endTime, embedding256, rho128 and cluster
// (-1 past the end of `assignments`). Compact, no trailing newline. A
// non-finite value throws OfflineDiarizationError::exportFailed and writes
// nothing; the file is replaced atomically, so a failed write leaves any
// earlier export in place. File-system errors are thrown as
// std::filesystem::filesystem_error.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

// The bytes the export writes (exposed for tests and the writer above).
std::string encodeEmbeddingExport(const std::vector<TimedEmbedding>& embeddings,
                                  const std::vector<std::int64_t>& assignments);

}  // namespace zuruduve
