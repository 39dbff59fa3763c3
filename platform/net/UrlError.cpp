/*
 * Turns transport error codes into messages and builds the exception that carries them. The fixed
 * text for a code comes first, the optional detail follows in parentheses, and code and detail are
 * also stored separately for callers that need to tell failures apart.
 */
#include "platform/net/UrlError.hpp"

namespace platform::net {

// Some codes share a text, such as badURL and unsupportedURL, so failures must be sorted by code
// and not by message. The result is a string literal and needs no freeing.
const char* UrlError::describe(Code code) {
    switch (code) {
        case Code::cancelled: return "cancelled";
        case Code::badURL: return "unsupported URL";
        case Code::timedOut: return "The request timed out.";
        case Code::unsupportedURL: return "unsupported URL";
        case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
        case Code::cannotConnectToHost: return "Could not connect to the server.";
        case Code::networkConnectionLost: return "The network connection was lost.";
        case Code::dnsLookupFailed: return "A server with the specified hostname could not be found.";
        case Code::httpTooManyRedirects: return "too many HTTP redirects";
        case Code::resourceUnavailable: return "The requested resource is unavailable.";
        case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case Code::badServerResponse: return "The server returned an invalid response.";
        case Code::cannotDecodeContentData: return "cannot decode raw data";
        case Code::dataLengthExceedsMaximum: return "resource exceeds maximum size";
        case Code::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case Code::serverCertificateUntrusted: return "The certificate for this server is invalid.";
        // Leaves the switch for the general text below, which also serves an integer cast to Code
        // that matches no enumerator.
        case Code::unknown: break;
    }
    return "An unknown error occurred.";
}

// The base is initialised before the members, so `detail` is still intact when the message is
// built and is moved only afterwards. timedOut with detail "5 s" reads "The request timed out. (5
// s)".
UrlError::UrlError(Code code, std::string detail)
    : zuruduve::Error(detail.empty() ? std::string(describe(code)) : std::string(describe(code)) + " (" + detail + ")"),
      code_(code),
      detail_(std::move(detail)) {}

}  // namespace platform::net
