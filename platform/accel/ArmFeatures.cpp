#include "platform/accel/ArmFeatures.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace platform::accel {

ArmFeatures armFeatures() noexcept {
    static const ArmFeatures features = [] {
        ArmFeatures f;
#if defined(__aarch64__) && defined(__linux__)
        const unsigned long hw = getauxval(AT_HWCAP);
        f.asimd = (hw & HWCAP_ASIMD) != 0;
        // Either half alone is of no use to a kernel: both or neither.
        f.halfArithmetic = (hw & HWCAP_FPHP) != 0 && (hw & HWCAP_ASIMDHP) != 0;
        f.dotProduct = (hw & HWCAP_ASIMDDP) != 0;
#endif
        return f;
    }();
    return features;
}

}  // namespace platform::accel
