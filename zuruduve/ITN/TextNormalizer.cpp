/*
 * Pass-through normaliser: text comes back as given, and removing a rule reports false.
 */
#include "zuruduve/ITN/TextNormalizer.hpp"

#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace {

const AppLogger& logger() {
    static const AppLogger log("ITN");
    return log;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    // No destructor runs at exit, so use during static destruction still finds a live object.
    static TextNormalizer* instance = new TextNormalizer();
    return *instance;
}

// The span limit has no effect here.
std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t /*maxSpanTokens*/) const {
    return text;
}

void TextNormalizer::addRule(const std::string& /*spoken*/, const std::string& /*written*/) {
    logger().warning("addRule ignored: NemoTextProcessing engine not linked");
}

bool TextNormalizer::removeRule(const std::string& /*spoken*/) { return false; }

}  // namespace zuruduve
