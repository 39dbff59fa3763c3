#pragma once
// Small text helpers shared by the Mandarin front end's tables: keys that
// compare by canonical equivalence are stored and looked up in NFC.
#include <cstddef>
#include <string>
#include <string_view>

namespace zuruduve::mandarintext {

// `text` in NFC. Text made only of ASCII, Latin-1 letters below U+0300 and
// unified Han ideographs is already NFC and is returned without a call into
// ICU, which keeps dictionary lookups cheap.
std::string nfcKey(std::string_view text);
// False when `text` is NFC by the fast test (every scalar NFC-stable).
bool mayNeedNfc(std::string_view text);
// True for scalars that no normalisation to NFC changes or combines with
// (the fast path of nfcKey).
bool isNfcStable(char32_t scalar);

// The number of characters (extended grapheme clusters); text of Han
// ideographs and printable ASCII is counted without ICU.
std::size_t characterCount(std::string_view text);

// The first Unicode scalar of a character (U+FFFD for bytes that decode to
// none; 0 for an empty text).
char32_t firstScalar(std::string_view text);

}  // namespace zuruduve::mandarintext
