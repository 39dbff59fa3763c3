#pragma once
// Inside LuxTtsG2p: the loaded store and the text helpers its rules share.
// Characters are grapheme clusters; case follows the root locale's full
// mapping.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

struct LuxTtsG2p::Data {
    // The decompressed lexicon; every key and row view points into it.
    std::string lexiconText;
    // Word -> the rest of its line after the first tab (fields split on lookup,
    // which keeps 100k rows small).
    std::unordered_map<std::string_view, std::string_view, platform::system::KeyedHash> entries;
    platform::system::KeyedStringMap<PhraseEntry> phrases;
    int maxPhraseLength = 1;
    platform::system::KeyedStringMap<platform::system::KeyedStringMap<std::string>> homographs;
    StringSet verbf, verbsf, nounf, pastf, verbextend, pauseWords, allcapsWords;
    platform::system::KeyedStringMap<std::string> letters;
};

namespace luxttsg2p {

inline constexpr std::string_view primaryStress = "\u02C8";
inline constexpr std::string_view secondaryStress = "\u02CC";

std::vector<std::string> characters(std::string_view text);
std::string lastCharacter(std::string_view text);
std::string_view dropLastCharacter(std::string_view text);
std::size_t characterCount(std::string_view text);

std::string lower(std::string_view text);
std::string upper(std::string_view text);
bool isUpperCharacter(std::string_view character);
bool isLowerCharacter(std::string_view character);
// The first scalar is a letter (general category L).
bool isLetterCharacter(std::string_view character);

bool isVowel(std::string_view character);
bool isStressMark(std::string_view character);
// The word lower-cased with curly apostrophes made straight.
std::string foldedWord(std::string_view word);
std::string straightApostrophes(std::string_view word);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);

}  // namespace luxttsg2p
}  // namespace zuruduve
