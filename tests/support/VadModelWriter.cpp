/*
 * Writes a voice-activity model that turns the loudness of a chunk into a probability and changes
 * its two states by fixed rules.
 */
#include "tests/support/VadModelWriter.hpp"

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

std::filesystem::path VadModelWriter::write(const std::filesystem::path& folder, const std::string& bundleName) const {
    ModelWriter w;
    auto audio = w.input("audio_input", "fp32", {1, audioLength});
    auto hidden = w.input("hidden_state", "fp32", {1, 128});
    auto cell = w.input("cell_state", "fp32", {1, 128});
    auto sq = w.op("mul", {{"x", audio}, {"y", audio}}, "fp32", {1, audioLength});
    auto energy = w.op("reduce_mean", {{"x", sq}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                       {1, 1});
    auto shifted = w.op("sub", {{"x", energy}, {"y", w.scalar(level)}}, "fp32", {1, 1});
    // The gain sets how sharply the score switches around level. With the defaults a mean square
    // of 0.02 gives (0.02 - 0.01) * 1000 = 10, and its sigmoid is almost 1.
    auto scaled = w.op("mul", {{"x", shifted}, {"y", w.scalar(gain)}}, "fp32", {1, 1});
    w.output(w.op("sigmoid", {{"x", scaled}}, "fp32", {1, 1}, probabilityName));
    // The two states change in different ways, so a test can tell them apart and see whether they
    // are carried over: from 1, hidden goes to 0.5 and 0.25, while cell goes to 2 and 3.
    w.output(w.op("mul", {{"x", hidden}, {"y", w.scalar(0.5f)}}, "fp32", {1, 128}, "new_hidden_state"));
    w.output(w.op("add", {{"x", cell}, {"y", w.scalar(1.0f)}}, "fp32", {1, 128}, "new_cell_state"));
    return w.write(folder / bundleName);
}

}  // namespace testsupport
