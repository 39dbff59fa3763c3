/*
 * Decodes sound files through libsndfile into deinterleaved float buffers. The constructor opens
 * and checks the file and settles the processing format; read then moves forward through it one
 * buffer at a time. The decoder handle, the frame position, a scratch buffer and a held-back error
 * live in Impl and are used by read without locking, so one object must not be read from two
 * threads at once.
 */
#include "platform/audio/AudioFile.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

namespace platform::audio {

struct AudioFile::Impl {
    std::filesystem::path path;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::optional<AudioFormat> format;
    std::int64_t position = 0;
    // Set when a read fails after yielding some frames; the next read throws it before touching
    // the decoder.
    std::optional<AudioFileError> pendingError;
    std::vector<float> interleaved;  // reused between reads

    // Also runs when the constructor throws after the open, since impl_ is already built by then.
    ~Impl() {
        if (file != nullptr) sf_close(file);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    const std::string p = path.string();
    // Open the descriptor ourselves so a missing or unreadable file reports
    // its system error rather than the decoder's guess.
    int fd;
    // A signal can interrupt open with EINTR, which says nothing about the file, so the call is
    // repeated.
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw AudioFileError::openFailed(p, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
        ::close(fd);
        throw AudioFileError::openFailed(p, err);
    }
    impl_->file = sf_open_fd(fd, SFM_READ, &impl_->info, SF_TRUE);  // closes fd on failure too
    if (impl_->file == nullptr) {
        std::string detail = sf_strerror(nullptr);
        throw AudioFileError::unsupportedFormat(p, detail);
    }
    impl_->format = AudioFormat::standard(impl_->info.samplerate, static_cast<std::uint32_t>(impl_->info.channels));
    if (!impl_->format) throw AudioFileError::unsupportedFormat(p, "no usable sample rate or channel count");
    // Integer encodings are read scaled to [-1, 1).
    sf_command(impl_->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

AudioFile::~AudioFile() = default;

const std::filesystem::path& AudioFile::path() const noexcept { return impl_->path; }
// The dereference relies on the constructor, which throws rather than leave format empty.
const AudioFormat& AudioFile::processingFormat() const noexcept { return *impl_->format; }

std::int64_t AudioFile::length() const noexcept {
    sf_count_t frames = impl_->info.frames;
    if (frames == SF_COUNT_MAX) return unknownLength;
    return frames < 0 ? 0 : frames;
}

std::int64_t AudioFile::framePosition() const noexcept { return impl_->position; }

std::string AudioFile::formatName() const {
    SF_FORMAT_INFO major{};
    major.format = impl_->info.format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = impl_->info.format & SF_FORMAT_SUBMASK;
    std::string name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) name = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name)
        name += (name.empty() ? "" : ", ") + std::string(sub.name);
    return name;
}

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frameCount) {
    Impl& m = *impl_;
    // Checked before the pending error, so a call with the wrong buffer does not use that error
    // up.
    if (!(buffer.format() == *m.format)) throw std::invalid_argument("AudioFile::read: buffer is not in the processing format");
    // From here on a throw leaves the buffer empty, not holding stale frames.
    buffer.setFrameLength(0);
    if (m.pendingError) {
        AudioFileError e = *m.pendingError;
        m.pendingError.reset();
        throw e;
    }
    const std::uint32_t want = std::min(frameCount, buffer.frameCapacity());
    if (want == 0) return;
    const std::uint32_t channels = m.format->channelCount();
    float* const* out = buffer.floatChannelData();
    sf_count_t got;
    if (channels == 1) {
        got = sf_readf_float(m.file, out[0], want);
    } else {
        // Only ever grows: 4096 stereo frames need 8192 floats, and later smaller reads reuse
        // them.
        if (m.interleaved.size() < std::size_t(want) * channels) m.interleaved.resize(std::size_t(want) * channels);
        got = sf_readf_float(m.file, m.interleaved.data(), want);
        const float* in = m.interleaved.data();
        // With two channels, frame 3 of channel 1 comes from in[7].
        for (sf_count_t i = 0; i < got; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) out[c][i] = in[std::size_t(i) * channels + c];
    }
    if (got < 0) got = 0;
    if (sf_error(m.file) != SF_ERR_NO_ERROR) {
        AudioFileError e = AudioFileError::readFailed(m.path.string(), sf_strerror(m.file));
        // With no frames to hand over, the error is thrown at once; otherwise it waits, so that
        // the decoded frames reach the caller first.
        if (got == 0) throw e;
        m.pendingError = e;
    }
    buffer.setFrameLength(static_cast<std::uint32_t>(got));
    m.position += got;
}

}  // namespace platform::audio
