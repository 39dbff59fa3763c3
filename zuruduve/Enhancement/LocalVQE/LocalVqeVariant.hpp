#pragma once

namespace zuruduve {

// The LocalVQE model releases: v1.3 (4.8M parameters) and v1.2 (1.3M).
enum class LocalVqeVariant { v13, v12 };

}  // namespace zuruduve
