/*
 * Turns one request into three integer buffers of fixed size. They start zeroed, so only used
 * bytes and slots are written and the rest stays padding. Texts are cut by bytes, not characters,
 * so a multi-byte UTF-8 character can be split at the limit.
 */
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsInput.hpp"

#include <algorithm>

#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsManager.hpp"

namespace zuruduve {
namespace {

// Writes the first `limit` bytes of `text`, each + 1; true when there were more.
bool encodeBytes(std::string_view text, std::size_t limit, std::int32_t* out) {
    const std::size_t n = std::min(text.size(), limit);
    // Going through unsigned char keeps high bytes positive: 0xC3 becomes 196, while a signed char
    // would give -60.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > limit;
}

}  // namespace

CuaS1FormsInput::CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options)
    : contextIds(CuaS1FormsManager::contextByteLimit, 0),
      optionIds(static_cast<std::size_t>(CuaS1FormsManager::maximumOptions) * CuaS1FormsManager::optionByteLimit, 0),
      optionMask(CuaS1FormsManager::maximumOptions, 0) {
    if (context.empty()) throw CuaS1FormsError::emptyContext();
    // Must come before the loop: option i is written at offset i * 96, and a 33rd option would
    // land beyond the buffer.
    if (options.size() < 2 || options.size() > static_cast<std::size_t>(CuaS1FormsManager::maximumOptions))
        throw CuaS1FormsError::invalidOptionCount(static_cast<int>(std::min<std::size_t>(options.size(), 1u << 30)));
    contextWasTruncated = encodeBytes(context, CuaS1FormsManager::contextByteLimit, contextIds.data());
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw CuaS1FormsError::emptyOption(static_cast<int>(i));
        if (encodeBytes(options[i], CuaS1FormsManager::optionByteLimit,
                        optionIds.data() + i * CuaS1FormsManager::optionByteLimit))
            truncatedOptionIndices.push_back(static_cast<int>(i));
        // Set for cut options too, as they still take part in the scoring.
        optionMask[i] = 1;
    }
}

}  // namespace zuruduve
