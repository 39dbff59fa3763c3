#pragma once
// Feeds untrusted bytes to the model.mil parser, the constant loader and the
// blob reader, as the loader would, and swallows their typed errors. Used by
// the fuzz target and by the test that replays its corpus: anything other
// than a clean return or an MLModelError is a bug.
#include <cstddef>
#include <cstdint>

namespace ml::mil {

// Returns true when the bytes parsed as a program.
bool probeModelBytes(const std::uint8_t* data, std::size_t size);

}  // namespace ml::mil
