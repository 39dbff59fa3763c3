#pragma once
// An audio file in place of the microphone, for machines without a sound
// card: its frames in tap-sized blocks at the pace of real time, then silence
// until stopped. Any format libsndfile reads; the format is the file's own.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "programs/lumenhall-speech/Clock.hpp"
#include "programs/lumenhall-speech/MicrophoneSource.hpp"

namespace lumenhall {

class FileMicrophone final : public MicrophoneSource {
public:
    // The variable that names the file.
    static constexpr const char* environmentVariable = "LUMENHALL_SPEECH_INPUT";

    FileMicrophone(std::filesystem::path path, Clock& clock);
    ~FileMicrophone() override;
    FileMicrophone(const FileMicrophone&) = delete;
    FileMicrophone& operator=(const FileMicrophone&) = delete;

    InputFormat inputFormat() override;
    void installTap(std::size_t bufferSize, const InputFormat& format, TapBlock block) override;
    void removeTap() override;
    // Fails with the file library's message when the file does not open.
    void start() override;
    void stop() override;

private:
    void pump(void* file);

    std::filesystem::path path_;
    Clock& clock_;
    InputFormat format_;
    std::string openError_;
    std::size_t bufferSize_ = 1024;
    std::mutex tapMutex_;
    // Shared with a call in progress, which runs without the lock.
    std::shared_ptr<const TapBlock> tap_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace lumenhall
