/*
 * Maintains one speaker's main embedding from a short history of segment embeddings. A new segment
 * passes a strength check, joins the history, triggers a recomputed mean and is then blended into
 * it; removing a segment or merging another record recomputes the mean as well. The JSON half
 * writes and reads the whole record through one template pair for both nlohmann types, and reading
 * bypasses the normalisation and recomputation so that stored values come back unchanged.
 */
#include "zuruduve/Diarizer/Clustering/Speaker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <functional>
#include <utility>

#include "platform/accel/VectorOps.hpp"
#include "platform/system/KeyedHash.hpp"
#include "zuruduve/Diarizer/Clustering/EmbeddingMath.hpp"
#include "zuruduve/Diarizer/Clustering/JsonCoding.hpp"
#include "zuruduve/Diarizer/Clustering/SendableSpeaker.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/SaturatingMath.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace zuruduve {

// Checks the shape by hand, then leaves the range check to from_chars. "+12" gives 12 and "-5"
// gives -5, while "+", "1a" and "9223372036854775808" (one past the maximum) give none.
std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Also catches an empty id, so the later id.front() has a character to read.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars reads a leading "-" itself but not a "+".
    std::string_view text = id.front() == '+' ? digits : id;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {
float squaredNorm(const std::vector<float>& v) { return platform::accel::sumOfSquares(v.data(), v.size()); }
Date now() { return std::chrono::system_clock::now(); }
}  // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
                 float duration, std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent)
    : currentEmbedding(std::move(currentEmbedding)), duration(duration), isPermanent(isPermanent) {
    Date reading = now();
    id_ = id ? std::move(*id) : UUID::random().uuidString();
    // The name falls back to id_, so the id must be settled first.
    this->name = name ? std::move(*name) : id_;
    // The parameter of the same name hides the member and has been moved from, so this-> is
    // required here.
    VDSPOperations::l2Normalize(this->currentEmbedding.data(), this->currentEmbedding.data(),
                                this->currentEmbedding.size());
    this->createdAt = createdAt.value_or(reading);
    this->updatedAt = updatedAt.value_or(reading);
}

void Speaker::addRawEmbedding(RawEmbedding raw) {
    // Written as a negated comparison so that a NaN norm is rejected too.
    if (!(squaredNorm(raw.embedding()) > 0.01f)) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(raw));
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    auto mean = embeddingmath::normalizedMean(rawEmbeddings, [](const RawEmbedding& r) -> const std::vector<float>& {
        return r.embedding();
    });
    // When no mean can be formed, the previous main embedding and its date stay in place.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = now();
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const UUID& segmentId,
                                  float alpha) {
    // addRawEmbedding has the same check, but testing here also keeps the speech time, date and
    // count unchanged for a weak embedding.
    if (!(squaredNorm(embedding) > 0.01f)) return;
    // The mean follows the length of the first raw embedding, so a main embedding of another
    // length is not kept: it would shut the new segment out of the mean. The kept entry carries
    // the old updatedAt, which dates it before the new segment, and a random id because no segment
    // stands behind it.
    if (rawEmbeddings.empty() && !currentEmbedding.empty() && currentEmbedding.size() == embedding.size())
        addRawEmbedding(RawEmbedding(UUID::random(), currentEmbedding, updatedAt));
    std::vector<float> e = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, e, now()));
    // addRawEmbedding has already replaced currentEmbedding with the new mean, whose length may
    // differ from e when older entries have another length; blending then would index out of step.
    if (currentEmbedding.size() == e.size()) {
        // With alpha 0.9, a mean component of 0.5 and a new one of 1.0 give 0.9 * 0.5 + 0.1 * 1.0
        // = 0.55. Blending changes the length of the vector, hence the normalisation afterwards.
        for (std::size_t i = 0; i < e.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * e[i];
        VDSPOperations::l2Normalize(currentEmbedding.data(), currentEmbedding.data(), currentEmbedding.size());
    }
    this->duration += duration;
    updatedAt = now();
    // A decoded count may already be near the 64-bit maximum, where a plain addition could
    // overflow.
    updateCount = saturating::add(updateCount, 1);
}

namespace embeddingmath {
std::vector<RawEmbedding> mergeRawEmbeddings(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                             std::size_t capacity) {
    std::vector<RawEmbedding> list;
    list.reserve(a.size() + b.size());
    list.insert(list.end(), a.begin(), a.end());
    list.insert(list.end(), b.begin(), b.end());
    // Lists of 30 and 30 with capacity 50 lose the ten entries with the earliest timestamps. The
    // stable sort lets entries of a win over entries of b with an equal timestamp.
    if (list.size() > capacity) {
        std::stable_sort(list.begin(), list.end(),
                         [](const RawEmbedding& x, const RawEmbedding& y) { return x.timestamp() > y.timestamp(); });
        list.resize(capacity);
    }
    return list;
}
}  // namespace embeddingmath

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
    auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                           [&](const RawEmbedding& r) { return r.segmentId() == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    // Taken out before the erase, which shifts later entries over this slot. Only the first entry
    // with the id is removed.
    RawEmbedding removed = std::move(*it);
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> list = embeddingmath::mergeRawEmbeddings(rawEmbeddings, other.rawEmbeddings,
                                                                       maxRawEmbeddings);
    rawEmbeddings = std::move(list);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // recalculateMainEmbedding sets the date only when it forms a mean, yet the speech time has
    // changed in either case.
    updatedAt = now();
    updateCount = saturating::add(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

// Speaker ids may come from a caller's file of known speakers.
std::size_t SpeakerHash::operator()(const Speaker& s) const noexcept { return platform::system::KeyedHash{}(s.id()); }

namespace {
template <class J>
void writeSpeaker(J& j, const Speaker& s) {
    J raws = J::array();
    // J(r) uses RawEmbedding's to_json for the same JSON type, so ordered output keeps its key
    // order in the nested objects too.
    for (const auto& r : s.rawEmbeddings) raws.push_back(J(r));
    j = J::object();
    j["id"] = s.id();
    j["name"] = s.name;
    j["currentEmbedding"] = s.currentEmbedding;
    j["duration"] = s.duration;
    j["createdAt"] = speakerjson::encodeDate(s.createdAt);
    j["updatedAt"] = speakerjson::encodeDate(s.updatedAt);
    j["updateCount"] = s.updateCount;
    j["rawEmbeddings"] = std::move(raws);
    j["isPermanent"] = s.isPermanent;
}
}  // namespace

// A stored count that fits 64 bits (a whole float strictly inside the range
// too); any other number is the decoder's range error, never a wrapped value.
template <class J>
std::int64_t decodeCount(const J& v) {
    // Must come before the is_number_integer test, which is also true for unsigned values; reading
    // 2^63 as signed there would wrap to a negative count.
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        return v.template get<std::int64_t>();
    } else if (v.is_number_float()) {
        // An integer beyond the range is read as a float; -2^63 - 1 rounds to -2^63.
        const double d = v.template get<double>();
        // Both bounds are 2^63 in size, and casting 2^63 itself to a signed 64-bit value would be
        // undefined. 3.0 passes as 3, while 2.5 and NaN fall through to the range error.
        if (d > -9.2233720368547758e18 && d < 9.2233720368547758e18 && d == std::trunc(d))
            return static_cast<std::int64_t>(d);
    } else {
        return v.template get<std::int64_t>();  // the decoder's type error
    }
    throw J::out_of_range::create(406, "number " + v.dump() + " does not fit a 64-bit count", &v);
}

template <class J>
void readSpeaker(const J& j, Speaker& s) {
    // Every key is read before anything is stored, so a failed decode leaves s as it was.
    Speaker r(j.at("id").template get<std::string>(), j.at("name").template get<std::string>());
    // Assigned after construction, since passing it to the constructor would normalise it.
    r.currentEmbedding = j.at("currentEmbedding").template get<std::vector<float>>();
    r.duration = j.at("duration").template get<float>();
    r.createdAt = speakerjson::decodeDate(j.at("createdAt").template get<double>());
    r.updatedAt = speakerjson::decodeDate(j.at("updatedAt").template get<double>());
    r.updateCount = decodeCount(j.at("updateCount"));
    r.rawEmbeddings = j.at("rawEmbeddings").template get<std::vector<RawEmbedding>>();
    r.isPermanent = j.at("isPermanent").template get<bool>();
    s = std::move(r);
}

void to_json(nlohmann::json& j, const Speaker& s) { writeSpeaker(j, s); }
void to_json(nlohmann::ordered_json& j, const Speaker& s) { writeSpeaker(j, s); }
void from_json(const nlohmann::json& j, Speaker& s) { readSpeaker(j, s); }
void from_json(const nlohmann::ordered_json& j, Speaker& s) { readSpeaker(j, s); }

}  // namespace zuruduve
