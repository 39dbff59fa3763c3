// libFuzzer entry: every input is tried as a package's model specification.
#include <cstddef>
#include <cstdint>

#include "platform/ml/package/PackageCompiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ml::package::probePackageBytes(data, size);
    return 0;
}
