/*
 * Checks the plain data types around the offline diarizer: the configuration with its validation,
 * presets, sample counts and speaker settings, the error texts, and the counting helpers of the
 * clustering and prepared results. No model or audio is needed. Most of the work is in one table,
 * where each row changes a fresh default configuration and names the error that validate() must
 * then throw. The sample counts do not wait for validate(): they throw by themselves when a value
 * cannot be turned into a count. The remaining tests set fields directly and read the derived
 * values back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/PreparedDiarization.hpp"
#include "zuruduve/Diarizer/Offline/Core/VBxOutput.hpp"

using zuruduve::OfflineDiarizationError;
using zuruduve::OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

namespace {

// Every ordered comparison with NaN is false, so a check written as `value < 0` would let it
// through. The rows that use it make sure the range checks also refuse a value that is no number.
const double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// One case of the validation table. The change is applied to a default configuration, so a row has
// only to name the field it spoils.
struct Row {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    // Compared only when an error is expected. Rows that pass carry a kind merely to fill the
    // field.
    Kind kind;
    const char* description;  // empty: passes
};

}  // namespace

TEST(OfflineDiarizerConfig, ValidationTable) {
    // Limits are tested from both sides where they matter: a threshold of 2 passes and 0 fails, a
    // step ratio of 1 passes and 1.5 fails, and an offset equal to the onset passes while 0.6
    // fails. The texts are compared whole, including how numbers are printed, such as 0.0 for a
    // zero and nan without a sign.
    const std::vector<Row> rows = {
        {"preset", [](auto&) {}, Kind::invalidConfiguration, ""},
        {"threshold 2", [](auto& c) { c.clustering.threshold = 2; }, Kind::invalidConfiguration, ""},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold -1.5", [](auto& c) { c.clustering.threshold = -1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got -1.5"},
        {"threshold nan", [](auto& c) { c.clustering.threshold = kNotANumber; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb nan", [](auto& c) { c.clustering.warmStartFb = kNotANumber; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window", [](auto& c) { c.segmentation.windowDurationSeconds = -2.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -2.5"},
        {"sample rate", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, Kind::invalidConfiguration, ""},
        {"step 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = kNotANumber; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"zero vote", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; }, Kind::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
        {"duration on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"duration off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equal", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, Kind::invalidConfiguration, ""},
        {"offset above", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"first fault wins",
         [](auto& c) {
             // Both values are invalid. The batch size would give the kind invalidBatchSize, so
             // kind and text together show that the window is checked first. Reordering the checks
             // in validate() breaks this row.
             c.segmentation.windowDurationSeconds = 0;
             c.embedding.batchSize = 99;
         },
         Kind::invalidConfiguration, "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"unchecked fields",
         [](auto& c) {
             // validate() accepts all three of these. The row records that, so adding a check for
             // one of them will fail here.
             c.clustering.minSpeakers = -5;
             c.exposeChunkEmbeddings = true;
             c.export_.embeddingsPath = "";
         },
         Kind::invalidConfiguration, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new configuration per row, so that no change leaks into the next one.
        auto config = OfflineDiarizerConfig::defaultConfig();
        row.change(config);
        if (std::string(row.description).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // Reached only if validate() returned. ADD_FAILURE records the failure without
            // throwing, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), row.kind);
            // what() holds the prefix for the kind as well as the detail, which is why the
            // expected texts start with "Invalid configuration:" or "Invalid batch size:".
            EXPECT_EQ(std::string(e.what()), row.description);
        }
    }
}

TEST(OfflineDiarizerConfig, PresetsAndSampleCounts) {
    auto c = OfflineDiarizerConfig::defaultConfig();
    EXPECT_EQ(c.samplesPerWindow(), 160000);
    // A fifth of the window: with the preset step ratio, 160000 samples become 32000.
    EXPECT_EQ(c.samplesPerStep(), 32000);
    c.segmentation.stepRatio = 0.000001;
    // 0.000001 x 160000 is 0.16 of a sample. The step is raised to 1, since a step of 0 would
    // never move the window forward.
    EXPECT_EQ(c.samplesPerStep(), 1);
    EXPECT_EQ(c.clustering.threshold, 0.6);
    EXPECT_EQ(c.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::none);
    EXPECT_FALSE(c.zeroVoteReembed.enabled);
    EXPECT_EQ(c.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(c.export_.embeddingsPath.has_value());
    EXPECT_FALSE(c.exposeChunkEmbeddings);
}

TEST(OfflineDiarizerConfig, SampleCountsOutOfRangeFailInOrder) {
    // None of the three gives a sample count that fits an integer, and converting such a double is
    // undefined behaviour in C++. The error has to come before the conversion.
    for (double window : {std::numeric_limits<double>::infinity(), kNotANumber, 1e300}) {
        auto c = OfflineDiarizerConfig::defaultConfig();
        c.segmentation.windowDurationSeconds = window;
        try {
            (void)c.samplesPerWindow();
            ADD_FAILURE() << window;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
        }
        // The step is derived from the window, so a bad window makes it fail as well, even with a
        // valid ratio.
        EXPECT_THROW((void)c.samplesPerStep(), OfflineDiarizationError);
    }
    auto c = OfflineDiarizerConfig::defaultConfig();
    // Here the window is valid and only the ratio is bad, so the step needs a check of its own.
    c.segmentation.stepRatio = kNotANumber;
    EXPECT_THROW((void)c.samplesPerStep(), OfflineDiarizationError);
}

TEST(OfflineDiarizerConfig, FlatAccessorsAndInitialisers) {
    // Many neighbouring arguments share a type, so two swapped ones would still compile. The
    // checks below tie values to fields: 0.7 is the threshold, 0.1 Fa and 0.9 Fb. The sample
    // counts follow from 5 s x 8000 = 40000 and half of that for the step.
    auto c = OfflineDiarizerConfig::flat(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false,
                                         OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f), 0.5, 0.2,
                                         false, 0.6f, 0.4f, 0.1, 0.2, 10, 0.001, std::string("/tmp/x.json"));
    EXPECT_EQ(c.clustering.threshold, 0.7);
    EXPECT_EQ(c.Fa(), 0.1);
    EXPECT_EQ(c.clustering.warmStartFb, 0.9);
    EXPECT_EQ(c.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(c.segmentation.sampleRate, 8000);
    EXPECT_EQ(c.samplesPerWindow(), 40000);
    EXPECT_EQ(c.samplesPerStep(), 20000);
    EXPECT_EQ(c.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_EQ(c.embedding.skipStrategy.threshold, 0.9f);
    EXPECT_EQ(c.segmentation.minDurationOff, 0.2);
    EXPECT_EQ(c.vbx.maxIterations, 10);
    EXPECT_EQ(*c.export_.embeddingsPath, "/tmp/x.json");
    // Stays true although both booleans passed to flat() are false.
    EXPECT_TRUE(c.clustering.constrainedAssignment);
    EXPECT_FALSE(c.zeroVoteReembed.enabled);
    // The flat accessors return references into the nested groups. Writing through them changes
    // the same field that c.vbx or c.segmentation shows, and no second copy can get out of step.
    c.maxVBxIterations() = 3;
    c.embeddingExportPath().reset();
    c.speechOffsetThreshold() = 0.1f;
    EXPECT_EQ(c.vbx.maxIterations, 3);
    EXPECT_FALSE(c.export_.embeddingsPath);
    EXPECT_EQ(c.segmentation.speechOffsetThreshold, 0.1f);
}

TEST(OfflineDiarizerConfig, WithSpeakers) {
    auto base = OfflineDiarizerConfig::defaultConfig();
    // Set to false, where flat() leaves it true, so the last check on `exact` shows that settings
    // unrelated to speaker counts are carried along.
    base.clustering.constrainedAssignment = false;
    auto bounded = base.withSpeakers(2, 5);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
    // An exact count and a range exclude each other: asking for 3 clears the bounds 2 and 5. The
    // call further down goes the other way, where a maximum of 4 clears the exact count.
    auto exact = bounded.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    EXPECT_FALSE(exact.clustering.constrainedAssignment);
    auto back = exact.withSpeakers(std::nullopt, 4);
    EXPECT_FALSE(back.clustering.numSpeakers);
    EXPECT_EQ(back.clustering.maxSpeakers, 4);
}

TEST(OfflineDiarizationError, Descriptions) {
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(), "Model not loaded: offline-diarizer");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("y").what(), "Failed to export data: y");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("y").kind(), Kind::exportFailed);
}

TEST(VBxOutput, ClusterCounts) {
    zuruduve::VBxOutput o;
    o.numClusters = 4;
    // Without any pi values the count falls back to numClusters.
    EXPECT_EQ(o.activeClusterCount(), 4);
    // The weight of 1e-7 is too small to count as active, which leaves two of three clusters.
    o.pi = {0.5, 1e-7, 0.5};
    EXPECT_EQ(o.activeClusterCount(), 2);
    EXPECT_EQ(o.assignedClusterCount(), 2);  // no rows: the active count
    // Each row goes to its largest column and the distinct columns are counted. The tie in row 0
    // goes to the lower column, so the rows give columns 0 and 1.
    o.gamma = {{0.5, 0.5}, {0.2, 0.8}};
    EXPECT_EQ(o.assignedClusterCount(), 2);
    // With the same tie rule both rows now pick column 0. If the tie went to column 1, this would
    // count 2.
    o.gamma = {{0.5, 0.5}, {0.9, 0.1}};
    EXPECT_EQ(o.assignedClusterCount(), 1);
    // The empty row assigns nothing, so only the first row's column counts.
    o.gamma = {{kNotANumber, 0.3, 0.2}, {}};
    EXPECT_EQ(o.assignedClusterCount(), 1);  // NaN never wins: column 1
    // Rows exist but none can be assigned, so the result is the active count again, 2 from pi.
    o.gamma = {{}, {}};
    EXPECT_EQ(o.assignedClusterCount(), 2);
}

TEST(PreparedDiarization, Conveniences) {
    zuruduve::PreparedDiarization p;
    p.timedEmbeddings.resize(3);
    // The chunk count is read from this field, not from the size of a container: no weights or
    // offsets are filled in here. The embedding count does come from the vector's size.
    p.segmentation.numChunks = 7;
    EXPECT_EQ(p.embeddingCount(), 3);
    EXPECT_EQ(p.segmentationChunkCount(), 7);
}
