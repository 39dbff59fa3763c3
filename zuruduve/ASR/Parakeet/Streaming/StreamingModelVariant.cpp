/*
 * Answers questions about a recogniser variant from one static table and builds the engine that
 * belongs to it. The enum value is the index into the table, so the accessors are plain lookups,
 * while parsing a raw value scans the rows for an equal string. createManager reads the same row,
 * branches on its family and passes the row's chunk size or geometry to the engine's constructor.
 * Enum, table, family names and case list must be changed together.
 */
#include "zuruduve/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace zuruduve {

namespace {

using Family = StreamingModelVariant::EngineFamily;

// Which optional part is filled depends on the family: eou for parakeetEou rows, nemotron for
// nemotron rows, and the two frame counts for the streaming parakeetUnified rows. createManager
// relies on this when it dereferences eou.
struct Row {
    StreamingModelVariant::Case variant;
    std::string rawValue, displayName;
    Family::Case family;
    Repo::Case repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    int chunkFrames = 0, rightFrames = 0;  // 0: no unified streaming geometry
};

// Rows must stand in the order of the Case enum, because row() indexes by the enum's value; a row
// out of place would give one variant another's data. For the four unified streaming rows the
// milliseconds in the name equal 80 times the sum of the two frame counts: 7 + 1 gives 640, 13 +
// 13 gives 2080.
const std::array<Row, StreamingModelVariant::caseCount>& rows() {
    using V = StreamingModelVariant;
    // Built on the first call and kept until the program ends, which is what lets rawValue() and
    // displayName() return references into it.
    static const std::array<Row, V::caseCount> table{{
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
         Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
         std::nullopt, NemotronChunkSize::ms560},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
        {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
        {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
        {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt},
    }};
    return table;
}

const Row& row(StreamingModelVariant v) { return rows()[static_cast<std::size_t>(StreamingModelVariant::Case(v))]; }

// Indexed by the EngineFamily::Case value, so the order here must follow that enum.
const std::array<std::string, 3>& familyNames() {
    static const std::array<std::string, 3> names{"parakeet-eou", "nemotron", "parakeet-unified"};
    return names;
}

}  // namespace

const std::string& StreamingModelVariant::EngineFamily::rawValue() const {
    return familyNames()[static_cast<std::size_t>(value_)];
}

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view raw) {
    // The position of the matching name is cast back to the enum, the reverse of the lookup in
    // rawValue().
    for (std::size_t i = 0; i < familyNames().size(); ++i)
        if (familyNames()[i] == raw) return EngineFamily(static_cast<Case>(i));
    return std::nullopt;
}

const std::string& StreamingModelVariant::rawValue() const { return row(*this).rawValue; }

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
    for (const Row& r : rows())
        if (r.rawValue == raw) return StreamingModelVariant(r.variant);
    return std::nullopt;
}

// A list of its own, separate from rows(). The variants have no default constructor, so a missing
// entry fails to compile, but a repeated one would not.
const std::array<StreamingModelVariant, StreamingModelVariant::caseCount>& StreamingModelVariant::allCases() {
    static const std::array<StreamingModelVariant, caseCount> cases{
        parakeetEou160ms,      parakeetEou320ms,      parakeetEou1280ms,    nemotron2240ms,
        nemotron1120ms,        nemotron560ms,         parakeetUnified2080ms, parakeetUnified1120ms,
        parakeetUnified320ms,  parakeetUnified640ms,  parakeetUnifiedOffline15s,
    };
    return cases;
}

const std::string& StreamingModelVariant::displayName() const { return row(*this).displayName; }

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const noexcept { return row(*this).family; }

Repo StreamingModelVariant::repo() const noexcept { return row(*this).repo; }

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const noexcept { return row(*this).eou; }

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const noexcept {
    return row(*this).nemotron;
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    const Row& r = row(*this);
    // Rows that leave out the frame counts get zero from the member defaults, so this covers the
    // offline variant as well as the EOU and Nemotron ones.
    if (r.chunkFrames == 0) return std::nullopt;
    return UnifiedConfig::standard(r.chunkFrames, r.rightFrames);
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<ml::MLModelConfiguration>& configuration) const {
    // The platform defaults stand in for an absent configuration, so no
    // engine's own fallback applies here.
    const ml::MLModelConfiguration chosen = configuration.value_or(ml::MLModelConfiguration{});
    const Row& r = row(*this);
    switch (r.family) {
        case Family::parakeetEou:
            // The dereference relies on the table: the three parakeetEou rows each set eou. The
            // Nemotron engine below takes its chunk size as an optional instead.
            return std::make_shared<StreamingEouAsrManager>(chosen, *r.eou, 1280, false);
        case Family::nemotron:
            return std::make_shared<StreamingNemotronAsrManager>(chosen, r.nemotron);
        case Family::parakeetUnified:
            break;
    }
    // The offline variant must be picked out before the last return: its unifiedConfig() is empty,
    // and dereferencing that would be undefined. It gets a different engine class and its geometry
    // is given here rather than in the table.
    if (value_ == parakeetUnifiedOffline15s)
        return std::make_shared<UnifiedAsrManager>(chosen, UnifiedConfig::standard(13, 13), UnifiedEncoderPrecision::int8);
    return std::make_shared<StreamingUnifiedAsrManager>(chosen, *unifiedConfig(), UnifiedEncoderPrecision::int8);
}

}  // namespace zuruduve
