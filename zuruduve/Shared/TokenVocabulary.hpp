#pragma once
// Token id -> piece, as read from a recogniser's vocabulary file. The file
// chooses the ids, so the tables of them are hashed with a key of this process: ids
// picked to share one bucket of std::hash (the id itself) cannot turn the
// load quadratic.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

using TokenVocabulary = std::unordered_map<int, std::string, platform::system::KeyedHash>;
// Ids picked out of such a vocabulary (its punctuation pieces).
using VocabularyIdSet = std::unordered_set<int, platform::system::KeyedHash>;

}  // namespace zuruduve
