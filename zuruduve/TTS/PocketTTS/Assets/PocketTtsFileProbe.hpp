#pragma once
// One input (a fuzz case) through the PocketTTS file readers; typed errors are the
// expected outcome of bad input. Returns true when the input was accepted.
#include <string_view>

namespace zuruduve {

bool probePocketTtsFile(std::string_view input);

}  // namespace zuruduve
