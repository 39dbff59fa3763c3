/*
 * Runs the real PocketSphinx recognizer on generated audio and checks the order and number of its
 * callbacks. Each test starts a task on a request, feeds audio in blocks, ends the audio and waits
 * for a final result or an error. Results are gathered under a mutex, because they arrive from a
 * worker thread. The tests need the installed en-us model, and the first also needs the espeak-ng
 * command to synthesize its speech.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "programs/lumenhall-speech/PocketSphinxRecognizer.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace lumenhall;

namespace {

// Gathers what one task reports. The handler captures this object by pointer, so it must outlive
// the task; the tests declare it before the task, which is therefore destroyed first.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> partials;
    std::vector<std::string> finals;
    std::vector<std::string> errors;
    bool afterTerminal = false;

    RecognitionResultHandler handler() {
        return [this](const std::optional<RecognitionResult>& r, const std::optional<std::string>& e) {
            std::lock_guard lock(mutex);
            // Checked before the new callback is recorded, so the first final or error doesn't set
            // the flag but whatever follows it does, a late partial included.
            if (!finals.empty() || !errors.empty()) afterTerminal = true;
            if (r && r->isFinal) finals.push_back(r->formattedString);
            else if (r) partials.push_back(r->formattedString);
            else if (e) errors.push_back(*e);
            changed.notify_all();
        };
    }
    bool waitForTerminal(double seconds) {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a result that came in before this call is not
        // missed. The return value is false only if the time runs out with no final or error.
        return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return !finals.empty() || !errors.empty(); });
    }
};

std::shared_ptr<PocketSphinxRecognizer> installedRecognizer() {
    auto model = findPocketSphinxModel(defaultPocketSphinxModelRoot(), "en-US");
    // Null means the model isn't installed; the tests assert on it before using the recognizer.
    if (!model) return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(*model);
}

AudioBuffer readWav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    AudioBuffer b;
    // A file that can't be opened gives a buffer with no samples, which the caller detects by its
    // size.
    if (!f) return b;
    b.sampleRate = info.samplerate;
    b.channels = info.channels;
    // A frame holds one sample for each channel, interleaved, so the buffer needs frames times
    // channels floats, while sf_readf_float counts in frames.
    b.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, b.samples.data(), info.frames);
    sf_close(f);
    return b;
}

void appendInBlocks(RecognitionRequest& request, const AudioBuffer& audio, std::size_t frames) {
    auto ch = static_cast<std::size_t>(audio.channels);
    // Steps by whole frames so channels are never split between blocks. With 16000 stereo frames
    // and blocks of 1024, there are 15 blocks of 2048 samples and a last one of 1280. Both frames
    // and the channel count must be above zero, or pos would not advance.
    for (std::size_t pos = 0; pos < audio.samples.size(); pos += frames * ch) {
        std::size_t end = std::min(audio.samples.size(), pos + frames * ch);
        request.append(AudioBuffer{audio.sampleRate, audio.channels,
                                   std::vector<float>(audio.samples.begin() + static_cast<long>(pos),
                                                      audio.samples.begin() + static_cast<long>(end))});
    }
}

}  // namespace

TEST(SpeechPocketSphinx, DecodesSpeechToPartialsAndOneFinal) {
    auto recognizer = installedRecognizer();
    ASSERT_TRUE(recognizer);
    ASSERT_TRUE(recognizer->isAvailable());
    testsupport::TempDirectory dir;
    auto wav = dir / "s.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' 'please open the window' >/dev/null 2>&1").c_str()), 0);
    auto audio = readWav(wav);
    ASSERT_GT(audio.samples.size(), 0u);

    Collected got;
    auto request = std::make_shared<RecognitionRequest>();
    request->setShouldReportPartialResults(true);
    auto task = recognizer->recognitionTask(request, got.handler());
    appendInBlocks(*request, audio, 1024);
    // Half a second of zero samples follows the speech; at 22050 Hz that is 11025 samples.
    appendInBlocks(*request, AudioBuffer{audio.sampleRate, 1, std::vector<float>(static_cast<std::size_t>(audio.sampleRate / 2))}, 1024);
    request->endAudio();
    ASSERT_TRUE(got.waitForTerminal(60));
    task.reset();  // joins the worker
    // The worker has been joined by now, so a callback that came after the final would already
    // have set afterTerminal.
    std::lock_guard lock(got.mutex);
    EXPECT_FALSE(got.partials.empty());
    ASSERT_EQ(got.finals.size(), 1u);
    EXPECT_FALSE(got.finals[0].empty());
    EXPECT_TRUE(got.errors.empty());
    EXPECT_FALSE(got.afterTerminal);
}

TEST(SpeechPocketSphinx, WithoutPartialResultsOnlyTheEndIsReported) {
    auto recognizer = installedRecognizer();
    ASSERT_TRUE(recognizer);
    Collected got;
    auto request = std::make_shared<RecognitionRequest>();
    auto task = recognizer->recognitionTask(request, got.handler());
    // One second of stereo silence: 16000 frames of two samples each. Partial reporting is left at
    // its default, which must be off.
    appendInBlocks(*request, AudioBuffer{16000, 2, std::vector<float>(2 * 16000)}, 1024);
    request->endAudio();
    ASSERT_TRUE(got.waitForTerminal(60));
    task.reset();
    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(got.partials.empty());
    // Silence may end in a final result or in an error; what matters is that exactly one of them
    // is reported.
    EXPECT_EQ(got.finals.size() + got.errors.size(), 1u);
    EXPECT_FALSE(got.afterTerminal);
}

TEST(SpeechPocketSphinx, ACancelledTaskReportsNothingAndTheNextOneWorks) {
    auto recognizer = installedRecognizer();
    ASSERT_TRUE(recognizer);
    Collected cancelled;
    auto first = std::make_shared<RecognitionRequest>();
    first->setShouldReportPartialResults(true);
    auto task = recognizer->recognitionTask(first, cancelled.handler());
    // Cancelled before it gets audio, so the blocks and the end of audio sent afterwards must
    // produce no callback at all.
    task->cancel();
    appendInBlocks(*first, AudioBuffer{16000, 1, std::vector<float>(16000, 0.01f)}, 1024);
    first->endAudio();

    Collected next;
    auto second = std::make_shared<RecognitionRequest>();
    auto task2 = recognizer->recognitionTask(second, next.handler());
    // This request ends without receiving audio, and its task must still report an end rather than
    // wait for more.
    second->endAudio();
    ASSERT_TRUE(next.waitForTerminal(60));
    // Both tasks are released before the checks, so a late callback from the cancelled one can't
    // slip in after them.
    task.reset();
    task2.reset();
    std::lock_guard lock(cancelled.mutex);
    EXPECT_TRUE(cancelled.partials.empty());
    EXPECT_TRUE(cancelled.finals.empty());
    EXPECT_TRUE(cancelled.errors.empty());
}
