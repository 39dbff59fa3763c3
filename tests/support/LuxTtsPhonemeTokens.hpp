#pragma once
// A "tokens.txt" shaped like the published LuxTTS token table: the pad "_",
// the blank and clause punctuation, the ASCII letters and the IPA symbols,
// stress marks and length mark of the English phoneme alphabet, one id each.
#include <string>

namespace testsupport {

std::string luxTtsPhonemeTokensTxt();

}  // namespace testsupport
