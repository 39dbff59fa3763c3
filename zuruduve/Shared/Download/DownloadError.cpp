/*
 * Builds the errors of model listing, download and loading, with a message for people and fields
 * for code that classifies them. The factories compose the text first, from the arguments, and
 * move those arguments into the fields afterwards; the other order would put emptied strings into
 * the message. Several kinds share one field, so the path field may hold a repo or an operation.
 */
#include "zuruduve/Shared/Download/DownloadError.hpp"

#include <cmath>
#include <cstdio>

namespace zuruduve {

namespace {

// The window truncated toward zero; values no integer holds are written out
// in full rather than overflowing.
std::string wholeSeconds(double window) {
    // NaN is caught first because converting it to an integer is undefined.
    if (std::isnan(window)) return "0";
    double whole = std::trunc(window);
    // Also covers fractions below one, so -0.5 gives "0" and not "-0".
    if (whole == 0) return "0";
    // The bound lies just under the long long limit of about 9.22e18, so the cast cannot overflow;
    // 120.9 becomes "120".
    if (std::fabs(whole) < 9.0e18) return std::to_string(static_cast<long long>(whole));
    // The largest double has 309 digits before the point, so 400 characters hold it with a sign
    // and the terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    return buf;
}

}  // namespace

// An exception_ptr gives no direct access to its object, so the error is rethrown and caught here
// to read its text; nothing escapes to the caller for a null pointer or a foreign type.
std::string describeError(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.detail_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describeError(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse,
                    "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.detail_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.detail_ = std::move(reason);
    return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    // The message shows whole seconds, while window() keeps the exact value.
    DownloadError e(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                       wholeSeconds(window) + "s); cancelled for retry.");
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Zuruduve offline mode: " + operation + " blocked");
    e.path_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    // The separator goes before each name but the first, so two names give "a, b" and an empty
    // list gives an empty string.
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    DownloadError e(Kind::modelMissing, "Zuruduve offline mode: required models missing for " + repo + ": " + joined);
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace zuruduve
