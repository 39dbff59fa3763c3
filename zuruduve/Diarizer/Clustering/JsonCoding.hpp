#pragma once
// The JSON forms of the speaker records' dates and UUIDs, shared by their
// encoders and decoders.
#include <string>

#include <nlohmann/json.hpp>

#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"

namespace zuruduve::speakerjson {

// Seconds since 1970-01-01, with their fraction.
double encodeDate(Date date);
// Throws std::invalid_argument for a value no clock can hold.
Date decodeDate(double seconds);
// Throws std::invalid_argument for text that is not a UUID.
UUID decodeUUID(const std::string& text);

}  // namespace zuruduve::speakerjson
