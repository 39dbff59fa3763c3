#pragma once
// Step models of the tiny multilingual Nemotron set (NemotronMultilingualModels)
// whose logits have a runner-up, so a logit bonus can flip a single decode
// step: 2 at the script's token, 1 at the runner-up script's token where it
// names another token than the script and the blank, 0 elsewhere. Unset
// runner-up entries give no runner-up.
//
// And sets whose only step decoder is the fused-argmax "decoder_joint_argmax"
// (deciding by the script), with or without a "decoder_joint" beside it,
// compiled or as a package to compile at load.
#include <filesystem>
#include <vector>

#include "tests/support/NemotronMultilingualModels.hpp"

namespace testsupport {

class NemotronMultilingualBiasModels {
public:
    using Models = NemotronMultilingualModels;

    struct Graded {
        RnntStepScript script{Models::blankId, Models::rows};
        RnntStepScript runnerUp{Models::blankId, Models::rows};
    };
    enum class DecoderJoint { none, compiled, package };

    // Entry (row × 11 + fed token) × 11 + id.
    static std::vector<float> logitTable(const Graded& graded);
    // "joint" ("encoder", "decoder" -> "logits" [1, 1, 1, 11]) and
    // "decoder_joint" ("token", "token_length", "h_in", "c_in", "encoder" ->
    // "logits", "h_out", "c_out"), scoring by the table.
    static std::filesystem::path writeJoint(const std::filesystem::path& folder, const Graded& graded);
    static std::filesystem::path writeDecoderJoint(const std::filesystem::path& folder, const Graded& graded);
    // The same "decoder_joint" as an ML Program package ("decoder_joint.mlpackage").
    static std::filesystem::path writeDecoderJointPackage(const std::filesystem::path& package, const Graded& graded);

    // metadata, tokenizer, encoder and the bare decoder with the graded joint.
    static std::filesystem::path writeBareSet(const std::filesystem::path& folder, const Graded& graded);
    // metadata, tokenizer, encoder, "decoder_joint_argmax" and the graded
    // "decoder_joint" in the form asked.
    static std::filesystem::path writeArgmaxSet(const std::filesystem::path& folder, const Graded& graded,
                                                DecoderJoint decoderJoint);
};

}  // namespace testsupport
