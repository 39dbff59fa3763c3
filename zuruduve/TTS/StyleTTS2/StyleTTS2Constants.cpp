/*
 * Derives the largest token bucket and the phoneme chunk limit from the bucket table: 256 and 255.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <algorithm>

namespace zuruduve {

int StyleTTS2Constants::largestBucket() {
    int largest = 0;
    for (int size : bucketTokenSizes) largest = std::max(largest, size);
    return largest;
}

int StyleTTS2Constants::maxPhonemeChunkChars() {
    static const int value = largestBucket() - 1;
    return value;
}

}  // namespace zuruduve
