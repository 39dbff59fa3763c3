#pragma once
// The immutable snapshot of what an AsrManager has installed. A pass takes
// one under the manager's lock and then works without it.
#include <memory>
#include <optional>
#include <unordered_set>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

struct AsrManager::Installed {
    std::shared_ptr<const AsrModels> models;
    std::optional<ml::MLModel> preprocessor;
    std::optional<ml::MLModel> encoder;
    std::optional<ml::MLModel> decoder;
    std::optional<ml::MLModel> joint;
    std::shared_ptr<const Vocabulary> vocabulary;
    std::shared_ptr<const VocabularyIdSet> punctuation;
};

}  // namespace zuruduve
