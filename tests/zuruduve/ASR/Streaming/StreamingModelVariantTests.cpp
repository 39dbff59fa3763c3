// The eleven named streaming variants, their parsing and the engines the
// factory builds for them.
#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

using namespace zuruduve;
using V = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

namespace {

// One expected variant. The optional chunk sizes are set only in rows of their own family, and
// checkEngine and the first test read the rest as "must be absent".
struct Row {
    V::Case variant;
    const char* rawValue;
    const char* displayName;
    Family::Case family;
    Repo::Case repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Both count 80 ms frames, and their sum is the latency in the name: 7 + 1 = 8 frames give 640
    // ms, 13 + 13 = 26 give 2080 ms. Zero for chunk means the row has no streaming geometry, which
    // also holds for the offline variant.
    int chunk = 0, right = 0;  // the unified streaming geometry (left 70)
};

// The order matters: the first test compares row i with element i of allCases(). A new variant
// needs its row at the same position, and the literal count of 11 in that test must follow.
const Row kRows[] = {
    {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
     StreamingChunkSize::ms160, std::nullopt},
    {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
     StreamingChunkSize::ms320, std::nullopt},
    {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
     Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
    {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
     std::nullopt, NemotronChunkSize::ms2240},
    {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
     std::nullopt, NemotronChunkSize::ms1120},
    {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
     std::nullopt, NemotronChunkSize::ms560},
    {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
    {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
    {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
    {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
    {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt},
};

// Both fields differ from what the default build is expected to carry (units "all", low precision
// off), so an engine that drops the caller's configuration fails on either one.
ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}

// The configuration the engine was built with, its display name and the
// family-specific arguments, checked against the row.
void checkEngine(const Row& r, const StreamingAsrManager& engine, ml::MLComputeUnits units, bool lowPrecision) {
    // The engines name themselves: the Nemotron one by its configuration
    // (2240 ms until a model folder says otherwise), the end-of-utterance one
    // by its chunk's samples (630 ms for the 320 ms variant).
    if (r.family == Family::parakeetUnified) {
        EXPECT_EQ(engine.displayName(), r.displayName);
    } else if (r.family == Family::nemotron) {
        // Expected for all three Nemotron rows, whatever size was requested, because no model
        // folder has been loaded yet. The requested size is checked separately below.
        EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    }
    // The offline row has chunk 0 and falls back to 13 and 13, the same geometry as the 2080 ms
    // variant. The value is computed for every row but only the two unified branches use it.
    const UnifiedConfig expectedUnified = UnifiedConfig::standard(r.chunk ? r.chunk : 13, r.chunk ? r.right : 13);
    ml::MLModelConfiguration got;
    // The engine's dynamic type selects the branch, and the assertion at its start then ties that
    // type to the row. A factory that built the wrong kind of engine fails there rather than
    // passing under another family's checks.
    if (const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(&engine)) {
        // This must stay an ASSERT: it returns from the function before the next line dereferences
        // r.eou, which is empty in rows of the other families.
        ASSERT_EQ(r.family, Family::parakeetEou);
        EXPECT_EQ(eou->chunkSize(), *r.eou);
        EXPECT_EQ(eou->eouDebounceMs(), 1280);
        EXPECT_FALSE(eou->debugFeatures());
        got = eou->configuration();
    } else if (const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(&engine)) {
        ASSERT_EQ(r.family, Family::nemotron);
        // The row's optional is compared as a whole, so an engine that recorded no requested size
        // would fail too.
        EXPECT_EQ(nemotron->requestedChunkSize(), r.nemotron);
        got = nemotron->mlConfiguration();
    } else if (const auto* unified = dynamic_cast<const StreamingUnifiedAsrManager*>(&engine)) {
        // Streaming and offline variants share one family, so the family alone cannot tell them
        // apart. The variant itself is checked here and in the next branch.
        ASSERT_NE(r.variant, V::parakeetUnifiedOffline15s);
        EXPECT_EQ(unified->config(), expectedUnified);
        EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
        got = unified->mlConfiguration();
    } else if (const auto* offline = dynamic_cast<const UnifiedAsrManager*>(&engine)) {
        ASSERT_EQ(r.variant, V::parakeetUnifiedOffline15s);
        EXPECT_EQ(offline->config(), expectedUnified);
        EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
        got = offline->mlConfiguration();
    } else {
        // FAIL returns at once, so the configuration checks below do not run on a
        // default-constructed value.
        FAIL() << "an engine of no known kind";
    }
    // Each recognised branch has copied its engine's configuration into got, which lets the two
    // settings be compared in one place for all families.
    EXPECT_EQ(got.computeUnits, units);
    EXPECT_EQ(got.allowLowPrecisionAccumulationOnGPU, lowPrecision);
}

}  // namespace

TEST(StreamingModelVariant, TheElevenRowsInOrder) {
    const auto& all = V::allCases();
    // Must stop the test on a mismatch, since the loop indexes kRows by positions taken from
    // allCases().
    ASSERT_EQ(all.size(), std::size(kRows));
    // Filling a set uses the variant's hash as well as its equality. The size check after the loop
    // shows that no two variants compare equal.
    std::unordered_set<V> distinct;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& r = kRows[i];
        const V v = all[i];
        // Adds the raw value to any failure message in this pass, as the line number alone would
        // not tell which row failed.
        SCOPED_TRACE(r.rawValue);
        EXPECT_EQ(v, r.variant);
        EXPECT_EQ(v.rawValue(), r.rawValue);
        // Together with the line before, this makes the raw value a round trip: variant to text
        // and back to the same variant.
        EXPECT_EQ(V::fromRawValue(r.rawValue), std::optional<V>(v));
        EXPECT_EQ(v.displayName(), r.displayName);
        EXPECT_EQ(v.engineFamily(), r.family);
        EXPECT_EQ(v.repo(), r.repo);
        EXPECT_EQ(v.eouChunkSize(), r.eou);
        EXPECT_EQ(v.nemotronChunkSize(), r.nemotron);
        // A non-zero chunk picks out the four unified streaming rows. The offline variant belongs
        // to the unified family too, yet it must report no streaming configuration, just like the
        // other families.
        if (r.chunk) {
            // Asserted rather than expected because the following lines dereference the optional.
            ASSERT_TRUE(v.unifiedConfig());
            EXPECT_EQ(*v.unifiedConfig(), UnifiedConfig::standard(r.chunk, r.right));
            EXPECT_EQ(v.unifiedConfig()->leftFrames(), 70);
            // Ties the name to the geometry: for chunk 7 and right 1, latencyMs() must be 640 to
            // produce "Parakeet Unified 0.6B (640ms)". Changing one without the other fails here.
            EXPECT_EQ("Parakeet Unified 0.6B (" + std::to_string(v.unifiedConfig()->latencyMs()) + "ms)", r.displayName);
        } else {
            EXPECT_FALSE(v.unifiedConfig());
        }
        distinct.insert(v);
    }
    EXPECT_EQ(distinct.size(), 11u);
    EXPECT_EQ(all.front(), V::parakeetEou160ms);
    EXPECT_EQ(all.back(), V::parakeetUnifiedOffline15s);
}

TEST(StreamingModelVariant, ParsingIsExactAndCaseSensitive) {
    // Near misses: changed case, a missing "ms", a family name without a size, the empty string,
    // and a space before or after a valid value. Parsing neither trims nor folds case.
    for (const char* bad : {"Parakeet-Unified-Offline-15s", "PARAKEET-EOU-160MS", "nemotron-2240", "parakeet-eou",
                            "", " nemotron-560ms", "nemotron-560ms "})
        EXPECT_FALSE(V::fromRawValue(bad)) << bad;
    EXPECT_EQ(V::fromRawValue("parakeet-unified-offline-15s"), std::optional<V>(V::parakeetUnifiedOffline15s));

    EXPECT_EQ(Family::fromRawValue("parakeet-eou"), std::optional<Family>(Family::parakeetEou));
    EXPECT_EQ(Family::fromRawValue("nemotron"), std::optional<Family>(Family::nemotron));
    EXPECT_EQ(Family::fromRawValue("parakeet-unified"), std::optional<Family>(Family::parakeetUnified));
    // Family names are just as strict: a capital, an underscore for the hyphen, or a dropped
    // "parakeet-" prefix gives no value.
    for (const char* bad : {"Nemotron", "parakeet_eou", "", "unified"}) EXPECT_FALSE(Family::fromRawValue(bad)) << bad;
    EXPECT_EQ(Family(Family::parakeetUnified).rawValue(), "parakeet-unified");
}

TEST(StreamingModelVariant, EveryVariantBuildsItsEngineUnloaded) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.rawValue);
        const V v = r.variant;
        // No configuration: the platform defaults (units "all"), not the engine's own fallback.
        const auto byDefault = v.createManager(std::nullopt);
        ASSERT_TRUE(byDefault);
        checkEngine(r, *byDefault, ml::MLComputeUnits::all, false);
        // The transcript can be asked for before any model is loaded and is then empty.
        EXPECT_EQ(byDefault->getPartialTranscript(), "");

        const auto given = v.createManager(cpuOnly());
        checkEngine(r, *given, ml::MLComputeUnits::cpuOnly, true);
        // The first manager is still alive, so different addresses prove that each call builds a
        // new engine instead of handing out a shared one.
        EXPECT_NE(byDefault.get(), given.get());
    }
}
