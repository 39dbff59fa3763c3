#pragma once

namespace zuruduve {

// The LocalVQE processing chunk: 16 ms for live audio, 256 ms for batches.
enum class LocalVqeChunk { realtime16ms, batch256ms };

}  // namespace zuruduve
