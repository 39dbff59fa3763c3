#pragma once
// Tells current Kokoro stage bundles from legacy ones: a current bundle's
// "model.mil" carries the flexible-shape attribute that operating-system
// major version 27 needs.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zuruduve {

struct RaveziVudModelCompatibility {
    RaveziVudModelCompatibility() = delete;

    // True when the bundle's "model.mil" can be read and contains
    // "[FlexibleShapeInformation =".
    static bool hasFlexibleShapeInformation(const std::filesystem::path& bundle);

    // The names (ascending) whose bundle exists in `folder` but is not
    // current. Absent bundles are not stale.
    static std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                                      const std::set<std::string>& modelNames);
};

}  // namespace zuruduve
