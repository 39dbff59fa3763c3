/*
 * Builds one error per kind of failure. Each factory composes the readable message for the base
 * class first, then stores the parts it was made from, so that callers can act on them without
 * parsing text.
 */
#include "platform/ml/MLModelError.hpp"

namespace ml {

MLModelError MLModelError::modelNotFound(const std::string& path) {
    MLModelError e(Kind::modelNotFound, "No compiled model found at " + path + ".");
    e.path_ = path;
    return e;
}

MLModelError MLModelError::malformedModel(const std::string& file, int line, const std::string& reason) {
    // For file "a.mil" a line of 12 gives "Malformed model: a.mil:12: " and the reason; with 0 the
    // ":12" is left out.
    MLModelError e(Kind::malformedModel, "Malformed model: " + file + (line > 0 ? ":" + std::to_string(line) : "") +
                                             ": " + reason);
    // The file shares path_ with modelNotFound, so path() and file() return the same string.
    e.path_ = file;
    e.line_ = line;
    e.reason_ = reason;
    return e;
}

MLModelError MLModelError::unsupportedOperation(const std::string& op, const std::string& opset) {
    MLModelError e(Kind::unsupportedOperation, "Unsupported operation '" + op + "' in opset " + opset + ".");
    e.op_ = op;
    e.opset_ = opset;
    return e;
}

MLModelError MLModelError::featureMismatch(const std::string& feature, const std::string& reason) {
    MLModelError e(Kind::featureMismatch, "Feature '" + feature + "': " + reason);
    e.feature_ = feature;
    e.reason_ = reason;
    return e;
}

MLModelError MLModelError::predictionFailed(const std::string& reason) {
    MLModelError e(Kind::predictionFailed, "Prediction failed: " + reason);
    e.reason_ = reason;
    return e;
}

}  // namespace ml
