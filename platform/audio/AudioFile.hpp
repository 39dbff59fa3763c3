#pragma once
// Reading audio files (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and the other
// formats libsndfile knows) as deinterleaved 32-bit float at the file's rate.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/AudioFileError.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

namespace platform::audio {

class AudioFile {
public:
    // Throws AudioFileError (openFailed or unsupportedFormat).
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const noexcept;
    // Deinterleaved 32-bit float with the file's rate and channels.
    const AudioFormat& processingFormat() const noexcept;
    // Length in frames. Streams whose length the container does not record
    // report unknownLength and end when a read returns no frames.
    static constexpr std::int64_t unknownLength = INT64_MAX;
    std::int64_t length() const noexcept;
    bool isLengthKnown() const noexcept { return length() != unknownLength; }
    std::int64_t framePosition() const noexcept;
    // A short name of the container and encoding, e.g. "WAV (Microsoft), Signed 16 bit PCM".
    std::string formatName() const;

    // Reads up to `frameCount` frames (at most the buffer's capacity) at the
    // current position into `buffer`, which must be in the processing format;
    // the frame length tells how many were read, 0 at the end. A decoding
    // error after some frames of a call returns those frames and is thrown by
    // the next call. Throws AudioFileError (readFailed), or
    // std::invalid_argument for a buffer in another format.
    void read(PcmBuffer& buffer, std::uint32_t frameCount);
    void read(PcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
