/*
 * Converts an audio file to mono floats in a temporary file and maps that file as a sample source.
 * makeDiskBackedSource opens the input, creates the file and the converter, and lets streamConvert
 * pump blocks through to the descriptor. The file is then synchronised, closed and mapped, in that
 * order. Two guards cover the ways out: FileHandle closes the descriptor, and RemoveOnFailure
 * deletes the file unless it was disarmed.
 */
#include "zuruduve/Shared/AudioSourceFactory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/audio/AudioFile.hpp"
#include "platform/audio/FormatConverter.hpp"
#include "platform/audio/MappedFile.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::PcmBuffer;
using platform::system::formatDouble;

namespace {

// Frames read from the file per pull; both conversion buffers are sized from it, so memory use
// does not grow with the recording.
constexpr std::uint32_t inputFrames = 16384;

std::string describe(const std::exception& e) { return e.what(); }


AudioSourceError allocationFailure(const char* kind, std::uint64_t frames) {
    return AudioSourceError::processingFailed(std::string("Failed to allocate ") + kind + " buffer (" +
                                              std::to_string(frames) + " frames)");
}

// A write handle on the temporary file; closed on every exit.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);  // a failure on this path is of no interest
    }
    // A copy would close the same descriptor a second time.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    void write(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const char*>(data);
        // write may accept only part of the data, so the loop advances by what was taken. An
        // interrupted call is simply repeated.
        while (bytes > 0) {
            ssize_t n = ::write(fd_, p, bytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "write");
            }
            p += n;
            bytes -= static_cast<std::size_t>(n);
        }
    }
    void synchronize() {
        if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    }
    void close() {
        // Clears fd_ before closing, so the destructor cannot close the number again after a
        // throw; by then it might belong to another open file. Unlike the destructor, this reports
        // failures, apart from an interruption.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "close");
    }

private:
    int fd_;
};

// Removes the temporary file unless the build succeeded.
class RemoveOnFailure {
public:
    explicit RemoveOnFailure(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveOnFailure() {
        if (armed_) {
            // The error_code overload keeps a failed removal from throwing out of the destructor
            // while another exception is in flight.
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

// Runs the whole conversion and returns the number of frames written. The converter drives the
// reading: each convert call asks pull for as much input as it needs to produce output.
std::uint64_t streamConvert(AudioFile& audioFile, FormatConverter& converter, FileHandle& handle) {
    const AudioFormat& inputFormat = converter.inputFormat();
    const AudioFormat& outputFormat = converter.outputFormat();
    auto input = PcmBuffer::make(inputFormat, inputFrames);
    if (!input) throw allocationFailure("input", inputFrames);
    // Output frames that one input block yields: 16384 frames from 44100 to 16000 Hz give 5944.3,
    // rounded up to 5945.
    const double wanted = std::ceil(outputFormat.sampleRate() * double(inputFrames) / inputFormat.sampleRate());
    // The limit is applied while the value is still a double, because converting one that does not
    // fit the integer type is undefined.
    const std::uint64_t capacity = wanted >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(wanted);
    // At least 1024 frames, so a strong rate reduction does not lead to tiny writes: 384000 to
    // 16000 Hz would ask for just 683.
    auto output = PcmBuffer::make(outputFormat, static_cast<std::uint32_t>(std::max<std::uint64_t>(1024, capacity)));
    if (!output) throw allocationFailure("output", capacity);

    // The converter may pull input on a thread of its own.
    std::mutex endMutex, errorMutex;
    bool endOfInput = false;
    std::optional<std::string> readError;

    FormatConverter::InputBlock pull = [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
        {
            std::lock_guard lock(endMutex);
            // The end is sticky: once it has been reported, further pulls repeat it without
            // touching the file.
            if (endOfInput) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
        }
        input->setFrameLength(0);
        const std::int64_t remaining = audioFile.length() - audioFile.framePosition();
        if (remaining > 0) {
            try {
                audioFile.read(*input, static_cast<std::uint32_t>(std::min<std::int64_t>(inputFrames, remaining)));
            } catch (const std::exception& e) {
                std::lock_guard lock(errorMutex);
                // A read failure is not thrown through the converter. The first one is stored, the
                // empty buffer makes the pull report the end of the stream, and the loop below
                // turns the stored text into an error.
                if (!readError) readError = describe(e);
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() > 0) {
            status = ConverterInputStatus::haveData;
            // The converter gets a pointer to the one shared input buffer, whose content lasts
            // until the next pull refills it.
            return &*input;
        }
        std::lock_guard lock(endMutex);
        endOfInput = true;
        status = ConverterInputStatus::endOfStream;
        return nullptr;
    };

    std::uint64_t total = 0;
    for (;;) {
        output->setFrameLength(0);
        std::exception_ptr error;
        const ConverterOutputStatus status = converter.convert(*output, error, pull);
        if (error) {
            // The text stays as it is when the stored exception is not derived from
            // std::exception.
            std::string detail = "Unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                detail = e.what();
            } catch (...) {
            }
            throw AudioSourceError::processingFailed("Audio conversion failed: " + detail);
        }
        // An error status without an error object still ends the conversion.
        if (status == ConverterOutputStatus::error)
            throw AudioSourceError::processingFailed("Audio conversion failed: Unknown error");
        {
            // Checked before the block is written, since a failed read looks to the converter like
            // an ordinary end of input.
            std::lock_guard lock(errorMutex);
            if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        }
        if (output->frameLength() > 0) {
            const float* const* data = output->floatChannelData();
            if (data == nullptr) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            // The output is mono, so channel 0 is the whole signal. The samples are written as raw
            // floats in native byte order with no header.
            handle.write(data[0], std::size_t(output->frameLength()) * sizeof(float));
            total += output->frameLength();
        }
        // Tested after the write, because the final call can deliver frames together with the end
        // status.
        if (status == ConverterOutputStatus::endOfStream) return total;
    }
}

}  // namespace

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    return platform::system::temporaryDirectory() / ("zuruduve-streaming-" + UUID::random().uuidString() + ".raw");
}

AudioSourceFactory::DiskBackedResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                              int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the try block so that it outlives the FileHandle: on failure the descriptor
    // is closed first and the file removed afterwards.
    std::optional<RemoveOnFailure> removeOnFailure;
    try {
        AudioFile audioFile(url);
        const AudioFormat inputFormat = audioFile.processingFormat();
        // Before anything is sized by it: a 1 Hz header would ask for 16000 times the samples.
        AudioConverter::requireFileSampleRate(url, inputFormat.sampleRate());
        const auto outputFormat = AudioFormat::standard(targetSampleRate, 1);

        const std::filesystem::path location = makeTemporaryURL();
        int fd;
        do {
            // O_EXCL makes the open fail if the name already exists, so an existing file is never
            // overwritten.
            fd = ::open(location.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + location.string());
        // Armed only after the open succeeded; otherwise a name collision would delete a file that
        // belongs to someone else.
        removeOnFailure.emplace(location);
        FileHandle handle(fd);

        std::unique_ptr<FormatConverter> converter;
        // An output format that could not be made leaves converter null and is reported like an
        // unsupported input. Past the check below, outputFormat therefore holds a value.
        if (outputFormat) converter = FormatConverter::make(inputFormat, *outputFormat);
        if (!converter)
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");

        logger_.debug("Streaming conversion " + formatDouble(inputFormat.sampleRate()) + "Hz×" +
                      std::to_string(inputFormat.channelCount()) + "ch → " + formatDouble(outputFormat->sampleRate()) +
                      "Hz×" + std::to_string(outputFormat->channelCount()) + "ch");

        std::uint64_t frames = 0;
        try {
            frames = streamConvert(audioFile, *converter, handle);
        } catch (const std::exception& e) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }

        // Write errors that the system has held back surface here, before the file is measured and
        // mapped.
        handle.synchronize();
        handle.close();

        const std::uintmax_t size = std::filesystem::file_size(location);
        logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(frames));

        auto mapped = platform::audio::MappedFile::open(location);
        DiskBackedAudioSampleSource source(mapped, location);
        // Compares the length seen through the mapping with the frames counted while writing; a
        // difference is logged but does not fail the call.
        if (static_cast<std::uint64_t>(source.sampleCount()) != frames) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(frames) + "); continuing");
        }
        // From here on the file belongs to the returned source; any exception before this point
        // still deletes it.
        removeOnFailure->disarm();
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {std::move(source), loadDuration};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string description = e.what();
        logger_.error("Streaming audio source creation failed: " + description);
        throw AudioSourceError::processingFailed("Streaming audio source creation failed: " + description);
    }
}

}  // namespace zuruduve
