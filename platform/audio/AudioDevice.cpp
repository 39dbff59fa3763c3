/*
 * Chooses the audio device at run time from one environment setting: two exact values give the
 * virtual device, and any other outcome falls through to PortAudio.
 */
#include "platform/audio/AudioDevice.hpp"

#include "platform/audio/AudioDevices/PortAudioDevice.hpp"
#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"
#include "platform/system/Environment.hpp"

namespace platform::audio {

std::shared_ptr<AudioDevice> makeSystemAudioDevice() {
    const auto choice = platform::system::environmentValue("ZURUDUVE_AUDIO_DEVICE");
    if (choice == "virtual" || choice == "virtual-loopback") {
        VirtualAudioDevice::Configuration configuration;
        configuration.realTime = true;
        // Plain "virtual" leaves the loopback field as the configuration initialised it.
        if (choice == "virtual-loopback") configuration.loopback = VirtualAudioDevice::Loopback{0.03, 0.3f};
        return std::make_shared<VirtualAudioDevice>(configuration);
    }
    return std::make_shared<PortAudioDevice>();
}

}  // namespace platform::audio
