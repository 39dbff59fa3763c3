#pragma once
// One request as the classifier's three inputs: every UTF-8 byte b sent as
// b + 1 (0 is padding), the context cut to 224 bytes, each of up to 32
// options to 96 bytes, and a mask of the slots that hold an option.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

struct CuaS1FormsInput {
    std::vector<std::int32_t> contextIds;  // 224
    std::vector<std::int32_t> optionIds;   // 32 x 96, slot by slot
    std::vector<std::int32_t> optionMask;  // 32
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;

    // Throws CuaS1FormsError: emptyContext, invalidOptionCount, emptyOption,
    // checked in that order.
    CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options);
};

}  // namespace zuruduve
