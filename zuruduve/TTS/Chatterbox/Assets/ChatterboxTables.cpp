/*
 * Reads the embedding tables and a voice's conditioning data from safetensors files, and checks
 * their shapes against the model's dimensions. Loading and checking are separate steps: load and
 * loadVoice compare no dimensions, so validate or validateVoice has to run before code relies on
 * the shapes.
 */
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

#include "zuruduve/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"

namespace zuruduve {

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL);
    ChatterboxTables t;
    t.textEmb = file.table("text_emb");
    t.speechEmb = file.table("speech_emb");
    t.textPos = file.table("text_pos_emb");
    t.speechPos = file.table("speech_pos_emb");
    return t;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(voiceURL);
    Voice v;
    v.condEmb = file.table("t3_cond_emb");
    v.promptFeat = file.table("prompt_feat");
    v.promptTokens = file.int32Values("prompt_token");
    // Keeps the values alone and drops the row and column counts; validateVoice later checks the
    // total length.
    v.embedding = file.table("embedding").values;
    return v;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice,
                                const ChatterboxConstants::Dims& dims) {
    const std::int64_t h = dims.hiddenSize;
    // Column counts must equal the hidden size exactly, while row counts are minimums: a table may
    // have spare rows, but each vocabulary id and position needs one.
    const bool tablesOk = tables.textEmb.cols == h && tables.speechEmb.cols == h && tables.textPos.cols == h &&
                          tables.speechPos.cols == h && tables.textEmb.rows >= ChatterboxConstants::textVocabSize &&
                          tables.speechEmb.rows >= ChatterboxConstants::outputVocabSize &&
                          tables.textPos.rows >= dims.prefillLength && tables.speechPos.rows >= dims.maxContext;
    if (!tablesOk) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, h, dims.melFrameBucket);
}

// Separate from validate so that a voice can be checked without the tables. The prompt needs
// exactly two feature rows per token, so 100 tokens require 200 rows, and those must also fit
// within maxPromptFrames.
void ChatterboxTables::validateVoice(const Voice& voice, std::int64_t hiddenSize, std::int64_t maxPromptFrames) {
    const bool ok = voice.condEmb.cols == hiddenSize && voice.promptFeat.cols == ChatterboxConstants::melChannels &&
                    voice.promptFeat.rows <= maxPromptFrames &&
                    voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
                    voice.embedding.size() == ChatterboxConstants::speakerEmbeddingSize;
    if (!ok) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace zuruduve
