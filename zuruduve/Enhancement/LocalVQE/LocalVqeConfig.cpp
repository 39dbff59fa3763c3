/*
 * Passes the variant and chunk to ModelNames::LocalVQE, which supplies both the file name and the
 * key.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeConfig.hpp"

#include "zuruduve/ModelNames.hpp"

namespace zuruduve {

std::string LocalVqeConfig::modelFile() const { return ModelNames::LocalVQE::modelFile(variant, chunk); }
std::string LocalVqeConfig::variantKey() const { return ModelNames::LocalVQE::variantKey(variant, chunk); }

}  // namespace zuruduve
