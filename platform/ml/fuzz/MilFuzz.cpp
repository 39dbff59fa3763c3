// libFuzzer entry: every input is tried as model.mil text and as a weight file.
#include <cstddef>
#include <cstdint>

#include "platform/ml/mil/ParserProbe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ml::mil::probeModelBytes(data, size);
    return 0;
}
