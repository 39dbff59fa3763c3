// libFuzzer entry for the files a language pack brings from the network: the
// first byte chooses the SentencePiece model reader (then the tokenizer on a
// fixed text) or the safetensors reader with the voice snapshot builder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsFileProbe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zuruduve::probePocketTtsFile(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
