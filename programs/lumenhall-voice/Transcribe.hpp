#pragma once
// The --transcribe mode: one audio file becomes one "transcript" event,
// recognised with the Parakeet set of the models folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "programs/lumenhall-voice/ModelPaths.hpp"

namespace lumenhall::Transcribe {

// Runs the whole mode and returns the exit status: 0 after the "transcript"
// event, 1 after an "error" event.
int run(const std::filesystem::path& file, const ModelPaths& models);

// Whole seconds of `samples` at 16 kHz, rounded half away from zero.
std::int64_t roundedSeconds(std::size_t samples);

}  // namespace lumenhall::Transcribe
