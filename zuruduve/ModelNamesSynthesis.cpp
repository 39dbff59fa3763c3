// Synthesis families and the two grapheme-to-phoneme models.
#include "platform/system/Environment.hpp"
#include "platform/system/PathConfinement.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"

namespace zuruduve::ModelNames {

using platform::system::requireSafeRelativePath;

// ---- Kokoro ----

const NameSet& RaveziVud::requiredCoreMLModels() {
    // The seven models shared by all languages. The language sets below start from a copy of this
    // one, so a model added here reaches each of them.
    static const NameSet s{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return s;
}

const NameSet& RaveziVud::requiredModels() {
    static const NameSet s = [] {
        NameSet out = requiredCoreMLModels();
        // The insert changes the local copy, and the shared Core ML set stays as it was.
        out.insert({vocab, defaultVoiceFile});
        return out;
    }();
    return s;
}

const NameSet& RaveziVud::requiredModelsZh() {
    static const NameSet s = [] {
        NameSet out = requiredCoreMLModels();
        // Chinese needs one file more than the other languages, the g2pw model, besides its own
        // default voice.
        out.insert({vocab, defaultVoiceFileZh, g2pwModelZh});
        return out;
    }();
    return s;
}

const NameSet& RaveziVud::requiredModelsJa() {
    static const NameSet s = [] {
        NameSet out = requiredCoreMLModels();
        out.insert({vocab, defaultVoiceFileJa});
        return out;
    }();
    return s;
}

const NameSet& G2P::requiredModels() {
    static const NameSet s{encoderFile, decoderFile, vocabularyFile};
    return s;
}

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet s{encoderFile, decoderFile};
    return s;
}

// ---- PocketTTS ----

std::string PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    // int8 is the single precision with its own file; any other value falls back to the plain step
    // model.
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}

const NameSet& PocketTTS::requiredModels() {
    static const NameSet s = requiredModels(PocketTtsPrecision::fp16);
    return s;
}

// Without a placement the GPU set is returned, and that is also what the overload without
// arguments caches for fp16.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

// Precision matters for the GPU placement alone, where it picks the step file; the other two
// placements ignore it. The aneState set has one state file where the others list prefill, step
// and flow decoder separately.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
        case PocketTtsModelPlacement::ane:
            return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
        case PocketTtsModelPlacement::aneState: return {pocketStateFile, mimiDecoderFile, constantsBinDir};
    }
    // Reached if placement holds none of the listed values; the empty set then means there is
    // nothing to fetch.
    return {};
}

// ---- StyleTTS2 ----

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet s{textEncoderFile,       bertFile,          refEncoderFile, fusedDiffusionSamplerFile,
                           durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile};
    return s;
}

// Adds the T64, T128 and T256 versions of the BERT and sampler models to the required eight,
// giving the full set.
const NameSet& StyleTTS2::allModels() {
    static const NameSet s = [] {
        NameSet out = requiredModels();
        out.insert({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                    fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
        return out;
    }();
    return s;
}

// The length must equal a bucket exactly. A value such as 100 is not rounded up to 128 but gives
// an empty set, so callers choose the bucket first.
NameSet StyleTTS2::bucketModels(int t) {
    switch (t) {
        case 64: return {bertT64File, fusedDiffusionSamplerT64File};
        case 128: return {bertT128File, fusedDiffusionSamplerT128File};
        case 256: return {bertT256File, fusedDiffusionSamplerT256File};
        default: return {};
    }
}

// ---- Inflect ----

std::string Inflect::synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }

const NameSet& Inflect::requiredModels() {
    static const NameSet s = [] {
        NameSet out{encoderFile};
        // One synthesizer is needed per frame bucket; a bucket of 300 would add
        // "synthesizer_f300.mlmodelc".
        for (int frames : InflectConstants::frameBuckets) out.insert(synthesizerFile(frames));
        return out;
    }();
    return s;
}

// ---- LuxTTS ----

std::optional<std::string> LuxTts::variantOverride() {
    // The environment is read on each call and not cached, so a change made while the program runs
    // can affect later calls.
    auto raw = platform::system::environmentValue("ZURUDUVE_LUXTTS_VARIANT");
    if (!raw) return std::nullopt;
    // Trimming and lower-casing let a value with stray spaces or capitals match. An unknown value
    // is treated like an unset one, and defaultVariant then falls back to the GPU variant.
    std::string v = platform::system::unicode::toLower(platform::system::unicode::trimWhitespaceAndNewlines(*raw));
    if (v == gpuVariant || v == aneVariant) return v;
    return std::nullopt;
}

std::string LuxTts::defaultVariant() { return variantOverride().value_or(gpuVariant); }

std::string LuxTts::textEncoderFile(const std::string& variant) {
    // The variant can be any string a caller passes, and here it becomes a folder name, so the
    // joined path goes through requireSafeRelativePath before use.
    return requireSafeRelativePath(variant + "/TextEncoder.mlmodelc");
}

std::string LuxTts::fmDecoderFile(const std::string& variant) {
    return requireSafeRelativePath(variant + "/FmDecoder.mlmodelc");
}

// A variant passed in is used as given, without comparison to the two known names. The environment
// override counts only when none is passed.
NameSet LuxTts::requiredFiles(const std::optional<std::string>& variant) {
    const std::string v = variant ? *variant : defaultVariant();
    return {textEncoderFile(v), fmDecoderFile(v), vocoder282File, vocoder555File, tokensFile, configFile};
}

// ---- Supertonic3 ----

const NameSet& Supertonic3::requiredModels() {
    static const NameSet s{textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile};
    return s;
}

// These three files are needed whichever vector estimator is chosen, so requiredFiles starts from
// them and adds the estimator afterwards.
const NameSet& Supertonic3::sharedModelFiles() {
    static const NameSet s{textEncoderFile, durationPredictorFile, vocoderFile};
    return s;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet s{configFile, unicodeIndexerFile};
    return s;
}

std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    // The bucket comes before the precision: bucket 128 with suffix "int8" appends "_L128_int8" to
    // the base name.
    std::string name = vectorEstimator;
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // The plain estimator sits at the top level. A suffix or a bucket moves the file into the
    // variants folder, and the path is then checked because the suffix comes from the caller.
    if (!precisionSuffix && !bucket) return file;
    return requireSafeRelativePath(std::string(variantsSubdir) + "/" + file);
}

// "dyn-int8" adds one estimator with suffix "int8" and no bucket, while "ane-int8" adds one for
// each ANE bucket. No variant, or one with another prefix, selects the plain estimator. Both
// prefixes are four characters long, which is why substr(4) serves either branch.
NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet s = sharedModelFiles();
    s.insert(companionFiles().begin(), companionFiles().end());
    if (veVariant && veVariant->starts_with("dyn-")) {
        s.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
    } else if (veVariant && veVariant->starts_with("ane-")) {
        for (int bucket : aneBuckets) s.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        s.insert(vectorEstimatorFile());
    }
    return s;
}

// ---- Chatterbox and NeuTTS ----

const NameSet& NeuTts::requiredModels() {
    static const NameSet s{prefillFile, decodeFile, codecFile};
    return s;
}

const NameSet& Chatterbox::requiredModels() {
    static const NameSet s{prefillFile, decodeFile, flowFile, vocoderFile};
    return s;
}

// These files are not part of requiredModels, so a caller that needs the complete set must ask for
// both lists.
const std::vector<std::string>& Chatterbox::auxFiles() {
    static const std::vector<std::string> v{tablesFile, defaultVoiceFile, tokenizerFile};
    return v;
}

const NameSet& ChatterboxNano::requiredModels() {
    static const NameSet s{prefillFile, decodeFile, flowFile, vocoderFile};
    return s;
}

// The extended capacity swaps the flow and vocoder models and keeps the same prefill and decode
// files. Other capacities get a copy of the standard set.
NameSet ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended)
        return {prefillFile, decodeFile, flowFileExtended, vocoderFileExtended};
    return requiredModels();
}

const std::vector<std::string>& ChatterboxNano::auxFiles() {
    static const std::vector<std::string> v{tablesFile, defaultVoiceFile, vocabFile, mergesFile, addedTokensFile};
    return v;
}

}  // namespace zuruduve::ModelNames
