/*
 * Runs one byte buffer through the blob reader, the parser and the constant loader in turn. The
 * weight part is read first and a fault there is dropped, so the text is parsed regardless; only a
 * parse failure gives false. Constants are loaded last, from the parsed program and the in-memory
 * weights.
 */
#include "platform/ml/mil/ParserProbe.hpp"

#include <algorithm>
#include <string_view>

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/mil/BlobFile.hpp"
#include "platform/ml/mil/Constants.hpp"
#include "platform/ml/mil/MilParser.hpp"

namespace ml::mil {

namespace {
// Visits attributes, inline arguments and nested blocks down to depth 8. Each load has its own
// try, so one bad constant doesn't keep the rest from being loaded.
void loadConstants(const Block& b, ConstantLoader& loader, int depth) {
    if (depth > 8) return;
    for (const auto& op : b.operations) {
        for (const auto& [k, v] : op.attributes) {
            try {
                loader.load(v);
            } catch (const MLModelError&) {
            }
        }
        for (const auto& [k, a] : op.inputs)
            for (const auto& bind : a.bindings)
                if (bind.value) {
                    try {
                        loader.load(*bind.value);
                    } catch (const MLModelError&) {
                    }
                }
        for (const auto& nb : op.blocks) loadConstants(nb, loader, depth + 1);
    }
}
}  // namespace

bool probeModelBytes(const std::uint8_t* data, std::size_t size) {
    // "MLFZ", a little-endian u32 text length, the text, then a weight file;
    // any other input is the text and, at the same time, the weight file.
    const std::uint8_t* text = data;
    std::size_t textSize = size;
    const std::uint8_t* weights = data;
    std::size_t weightSize = size;
    if (size >= 8 && data[0] == 'M' && data[1] == 'L' && data[2] == 'F' && data[3] == 'Z') {
        // Widening before the shift matters: a top byte of 0x80 shifted by 24 would not fit an
        // int.
        const std::size_t n = static_cast<std::size_t>(data[4]) | static_cast<std::size_t>(data[5]) << 8 |
                              static_cast<std::size_t>(data[6]) << 16 | static_cast<std::size_t>(data[7]) << 24;
        text = data + 8;
        // The stated length is clamped to what follows the 8-byte header, so weightSize below
        // can't wrap.
        textSize = std::min(n, size - 8);
        weights = text + textSize;
        weightSize = size - 8 - textSize;
    }
    std::shared_ptr<BlobFile> blobs;
    try {
        blobs = BlobFile::fromMemory(weights, weightSize, "weight.bin");
        std::uint64_t offset = 64;
        for (std::uint32_t i = 0; i < blobs->blobCount() && i < 64; ++i) {
            const auto b = blobs->blobAt(offset);
            // Rounds the end of the data up to a multiple of 64: data at 128 with size 100 ends at
            // 228, and the next offset is 256.
            offset = (b.dataOffset + b.size + 63) / 64 * 64;
        }
    } catch (const MLModelError&) {
    }
    ParserLimits limits;
    // Tighter than the parser's defaults: 1 MiB of text and 65536 elements per literal.
    limits.maxBytes = std::size_t{1} << 20;
    limits.maxLiteralElements = std::size_t{1} << 16;
    Program program;
    try {
        program = parseProgram(std::string_view(reinterpret_cast<const char*>(text), textSize), "model.mil", limits);
    } catch (const MLModelError&) {
        return false;
    }
    ConstantLoader loader("/nonexistent", "model.mil");
    // blobs is null when fromMemory() threw; a fault later in the walk leaves it set and still
    // usable here.
    if (blobs) loader.addWeightFile("weight.bin", blobs);
    for (const auto& f : program.functions) {
        for (const auto& [k, v] : f.attributes) {
            try {
                loader.load(v);
            } catch (const MLModelError&) {
            }
        }
        loadConstants(f.body, loader, 0);
    }
    return true;
}

}  // namespace ml::mil
