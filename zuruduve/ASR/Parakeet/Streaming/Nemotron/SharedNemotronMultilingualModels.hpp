#pragma once
// One loaded, read-only multilingual Nemotron model set that any number of
// StreamingNemotronMultilingualAsrManager streams attach to. Copies share
// the same model objects, token decoder and configuration; everything a
// stream writes into (caches, state, options, buffers) belongs to the
// attached manager.
#include <memory>
#include <optional>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

namespace zuruduve {

struct SharedNemotronMultilingualModels {
    ml::MLModel encoder;
    std::optional<ml::MLModel> decoder;
    std::optional<ml::MLModel> joint;
    std::optional<ml::MLModel> decoderJoint;
    std::optional<ml::MLModel> decoderJointArgmax;
    std::optional<ml::MLModel> decoderJointNoEncProj;
    std::optional<ml::MLModel> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    ml::MLModelConfiguration mlConfiguration;
};

}  // namespace zuruduve
