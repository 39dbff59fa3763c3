// Recognition families and the mapping of every repository to its files.
#include "zuruduve/ModelNames.hpp"

#include "platform/system/PathConfinement.hpp"

namespace zuruduve::ModelNames {

using platform::system::requireSafeRelativePath;

// ---- ASR ----

const NameSet& ASR::requiredModels() {
    // The set is built on the first call, which C++ makes thread-safe, and the reference stays
    // valid for later calls. As a std::set it iterates in sorted order, not in the order written
    // here, so callers can't rely on preprocessor, encoder, decoder, joint.
    static const NameSet s{preprocessorFile, encoderFile, decoderFile, jointFile};
    return s;
}

// Differs from requiredModels only by leaving out encoderFile; the joint is still jointFile, not
// jointV3File.
const NameSet& ASR::requiredModelsFused() {
    static const NameSet s{preprocessorFile, decoderFile, jointFile};
    return s;
}

// Returned by value, because the encoder name depends on the argument and one static set could not
// serve every precision.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File};
}

// The argument is ignored: every repository gets the same vocabulary name. The required sets above
// leave that file out, so a caller that needs it has to ask for it separately.
std::string ASR::vocabulary(Repo) { return vocabularyFile; }

const NameSet& TDTJa::requiredModels() {
    static const NameSet s{preprocessorFile, encoderFile, decoderFile, jointFile};
    return s;
}

const NameSet& CTC::requiredModels() {
    static const NameSet s{melSpectrogramPath, audioEncoderPath};
    return s;
}

// Gives the bare model name without ".mlmodelc"; requiredModels appends the suffix. int4 leaves
// the switch and shares the final return, so every path yields a name.
std::string Canary::encoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::fp16: return encoder;
        case CanaryPrecision::int8: return encoderInt8;
        case CanaryPrecision::int4: break;
    }
    return encoderInt4;
}

std::string Canary::decoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::fp16: return decoder;
        case CanaryPrecision::int8: return decoderInt8;
        case CanaryPrecision::int4: break;
    }
    return decoderInt4;
}

// For int8 this gives Preprocessor.mlmodelc, Projection.mlmodelc, EncoderInt8.mlmodelc,
// DecoderInt8.mlmodelc and vocab.json. Encoder and decoder always come from the same precision.
NameSet Canary::requiredModels(CanaryPrecision precision) {
    return {preprocessorFile, projectionFile, encoderName(precision) + ".mlmodelc", decoderName(precision) + ".mlmodelc",
            vocabularyFile};
}

const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet s{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
    return s;
}

// Same encoder and vocabulary as requiredModels, but with the cache-external decoder that has no
// "_v2" in its name. getRequiredModelNames does not use this set.
const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet s{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
    return s;
}

// Holds both the plain and the int8 encoder and decoder, so either precision can be loaded once
// the set is present. vocabularyFile is not part of it.
const NameSet& ParaformerZh::requiredModels() {
    static const NameSet s{preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File};
    return s;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet s{preprocessorFile, encoderFile};
    return s;
}

// An empty optional compares unequal to any string, so no null check is needed before these tests.
// Matching is exact and case-sensitive: "INT8" ends up with the plain encoder.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    if (precision == "int8") return {preprocessorFile, encoderInt8File};
    if (precision == "fp32") return {preprocessorFile, encoderFp32File};
    return requiredModels();
}

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet s{encoderFile, decoderFile, jointFile, vocab};
    return s;
}

const NameSet& NemotronStreaming::requiredModels() {
    // What the manager cannot run without; metadata.json comes with the
    // folder when listed, decoder_joint is fetched by the manager when listed.
    static const NameSet s{encoderInt8File, decoderFile, jointFile, tokenizer};
    return s;
}

std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

// The check covers the whole assembled name, not just the suffix. "70_13_13" with int8 gives the
// value of streamingEncoderInt8File; with fp16 no precision tag is added, which gives
// streamingEncoderFp16File.
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix) {
    return requireSafeRelativePath("parakeet_unified_encoder_streaming_" + contextSuffix +
                                   (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc"));
}

NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    NameSet s{decoderFile, jointDecisionFile, vocab, metadata};
    // The null test must come first, since reading through an empty optional is undefined.
    // "offline-fp16" adds parakeet_unified_encoder.mlmodelc and "offline" adds the int8 one. Any
    // other variant leaves the four base files, with no encoder in the set.
    if (variant && variant->starts_with("offline"))
        s.insert(variant->ends_with("fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    return s;
}

const NameSet& CuaS1Forms::requiredModels() {
    static const NameSet s{modelFile};
    return s;
}

// ---- The mapping ----

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    // Families parsed as a raw value read an absent variant as "".
    const std::string text = variant.value_or("");
    // There is no default case, so a Repo value without a case reaches the empty set at the end. A
    // new repository needs its own case here.
    switch (repo) {
        case Repo::cuaS1Forms: return CuaS1Forms::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::localVqe: return LocalVQE::requiredModels(variant);
        case Repo::parakeetV3:
            // A variant that fromRawValue does not recognise falls back to int8 instead of
            // failing.
            return ASR::requiredModelsV3(ParakeetEncoderPrecision::fromRawValue(text).value_or(
                ParakeetEncoderPrecision::int8));
        case Repo::parakeetRedux:
        case Repo::parakeetUltra:
        case Repo::rodode2: return ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        // Spelled out here because NemotronMultilingualStreaming declares no requiredModels; its
        // constants cover only the first four names.
        case Repo::nemotronMultilingual:
            return {"preprocessor.mlmodelc",   "encoder.mlmodelc",
                    "decoder.mlmodelc",        "joint.mlmodelc",
                    "decoder_joint.mlmodelc",  "decoder_joint_noencproj.mlmodelc",
                    "joint_noencproj_batched.mlmodelc"};
        case Repo::diarizer:
            // Only the exact text "offline" selects the offline set; an absent or different
            // variant gets the Diarizer one.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::raveziVud: return RaveziVud::requiredModels();
        case Repo::raveziVudZh: return RaveziVud::requiredModelsZh();
        case Repo::raveziVudJa: return RaveziVud::requiredModelsJa();
        case Repo::sortformer:
            // The variant is itself the relative path, extension included, such as
            // "v3/fp16/Sortformer_v2.1.mlmodelc", and becomes the only entry.
            if (!variant) return Sortformer::requiredModels();
            return {requireSafeRelativePath(*variant)};
        case Repo::nemotron3Diarization:
            if (!variant) return Nemotron3::requiredAssets();
            return {requireSafeRelativePath(*variant)};
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Here the variant comes without its extension: "300ms/ls_eend_ch_300ms" becomes
            // "300ms/ls_eend_ch_300ms.mlmodelc". Without a variant, all four repositories get the
            // same full set.
            if (!variant) return LSEEND::requiredModels();
            return {requireSafeRelativePath(*variant + ".mlmodelc")};
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(CanaryPrecision::fromRawValue(text).value_or(CanaryPrecision::int4));
        case Repo::styletts2:
            // "t64", "t128" and "t256" return only the bucketed pair, not the unbucketed models
            // they go with. An unknown value such as "t32" gets the unbucketed set.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        // Receives the optional itself, not `text`, so the callee can still tell an absent variant
        // from an empty one.
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
        case Repo::inflectMicro:
        case Repo::inflectNano: return Inflect::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            return ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::fromRawValue(text).value_or(
                ChatterboxNanoOutputCapacity::standard));
    }
    // An empty set means no files are listed for the repository, so a caller checking that every
    // required file exists would find nothing to check.
    return {};
}

}  // namespace zuruduve::ModelNames
