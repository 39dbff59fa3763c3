/*
 * Feeds one byte string to either the tokenizer or the safetensors snapshot builder; their two
 * typed errors become false, while other exceptions leave the function.
 */
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsFileProbe.hpp"

#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsSafetensorsReader.hpp"
#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace zuruduve {

bool probePocketTtsFile(std::string_view input) {
    if (input.empty()) return false;
    // The first byte only selects the reader: 0x02 goes to the tokenizer, 0x03 to the snapshot
    // builder.
    const std::string_view file = input.substr(1);
    try {
        if (static_cast<unsigned char>(input[0]) % 2 == 0) {
            const SentencePieceTokenizer tokenizer(file);
            const auto ids = tokenizer.encode("Hello world, \xC3\xA9t\xC3\xA9 e\xCC\x81 \xE2\x82\xAC 3.5!");
            // An id outside the piece table stops the process, so it can't pass for rejected
            // input.
            for (int id : ids)
                if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.pieces().size()) __builtin_trap();
        } else {
            PocketTtsSafetensorsReader::buildSnapshot(file, "fuzz");
        }
        return true;
    } catch (const SentencePieceProto::ParseError&) {
    } catch (const PocketTtsConstantsLoader::LoadError&) {
    }
    return false;
}

}  // namespace zuruduve
