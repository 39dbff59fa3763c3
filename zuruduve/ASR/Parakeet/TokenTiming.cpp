/*
 * Converts a token timing to and from a JSON object, with the same five keys in both directions,
 * so a renamed key must change in both functions.
 */
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"

#include "zuruduve/ASR/Parakeet/RecognitionJson.hpp"

namespace zuruduve {

namespace rj = recognitionjson;

void to_json(nlohmann::json& j, const TokenTiming& t) {
    j = nlohmann::json::object();
    j["token"] = t.token;
    j["tokenId"] = t.tokenId;
    j["startTime"] = t.startTime;
    j["endTime"] = t.endTime;
    j["confidence"] = rj::floatAsWritten(t.confidence);
}

void from_json(const nlohmann::json& j, TokenTiming& t) {
    rj::requireObject(j, "TokenTiming");
    // Fields are read into a local and moved over at the end, so a missing or mistyped key throws
    // with the caller's t unchanged.
    TokenTiming out;
    out.token = rj::string(rj::required(j, "token"), "token");
    out.tokenId = rj::integer(rj::required(j, "tokenId"), "tokenId");
    out.startTime = rj::number(rj::required(j, "startTime"), "startTime");
    out.endTime = rj::number(rj::required(j, "endTime"), "endTime");
    out.confidence = static_cast<float>(rj::number(rj::required(j, "confidence"), "confidence"));
    t = std::move(out);
}

}  // namespace zuruduve
