#pragma once
// Converts PCM audio from one AudioFormat to another: sample type,
// interleaving, channel count and, through Resampler, sample rate. Input is
// pulled through a callback, output pushed into caller buffers, so a
// recording of any length converts in bounded memory.
//
// Channels: N -> 1 averages all channels; 1 -> N copies the channel to all;
// otherwise channel i goes to channel i and extra output channels are silent.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

namespace platform::audio {

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

class FormatConverter {
public:
    // nullptr when the pair of formats cannot be converted.
    static std::unique_ptr<FormatConverter> make(const AudioFormat& input, const AudioFormat& output);
    ~FormatConverter();
    FormatConverter(const FormatConverter&) = delete;
    FormatConverter& operator=(const FormatConverter&) = delete;

    const AudioFormat& inputFormat() const noexcept;
    const AudioFormat& outputFormat() const noexcept;

    // Asked for input with the number of frames the converter would like
    // (a hint). Returns a buffer in the input format with status haveData, or
    // nullptr with noDataNow or endOfStream. The buffer must stay valid and
    // unchanged until the callback is called again (a later convert() call
    // may still be reading it).
    using InputBlock = std::function<const PcmBuffer*(std::uint32_t frames, ConverterInputStatus& status)>;

    // Fills `output` (in the output format) up to its capacity and sets its
    // frame length. Returns haveData when the buffer was filled, inputRanDry
    // when the callback had no data for now, endOfStream once every frame
    // after the input's end has been delivered (the buffer may hold the last
    // frames), or error with `error` set. After endOfStream, calls return
    // endOfStream with no frames until reset().
    ConverterOutputStatus convert(PcmBuffer& output, std::exception_ptr& error, const InputBlock& input);

    // Forgets buffered input and the end of stream.
    void reset();

private:
    struct Impl;
    explicit FormatConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
