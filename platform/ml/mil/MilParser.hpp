#pragma once
// Parser of the model.mil text form (both literal styles). Tolerant where the
// format is not pinned down, strict about structure, and bounded: input size,
// nesting depth and element counts are capped. Every fault throws
// MLModelError::malformedModel with the file, line and reason.
#include <string>
#include <string_view>

#include "platform/ml/mil/Program.hpp"

namespace ml::mil {

struct ParserLimits {
    std::size_t maxBytes = std::size_t{1} << 30;       // model.mil size
    int maxDepth = 64;                                 // nesting of types, values, blocks
    std::size_t maxLiteralElements = std::size_t{1} << 24;  // inline values per literal
    std::size_t maxRank = 16;
};

Program parseProgram(std::string_view text, const std::string& fileName, const ParserLimits& limits = {});

}  // namespace ml::mil
