#pragma once
// The Parakeet TDT model set the program recognises with (version ultra,
// int8 encoder), from the folder "asr/ravavidu-devur" of the models root.
#include <filesystem>
#include <functional>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace lumenhall::RecogniserModels {

// Makes the set ready in `folder` and loads it, reporting download and load
// progress through `progress` (which may never be called). For now the
// library cannot fetch a set, so the files must already be in the folder:
// a missing one is AsrModelsError::modelNotFound naming it.
zuruduve::AsrModels prepare(const std::filesystem::path& folder, const zuruduve::DownloadProgressHandler& progress);

}  // namespace lumenhall::RecogniserModels
