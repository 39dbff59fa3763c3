#pragma once
// Numbers in text the way the original platform prints them: the shortest
// digits that round-trip, whole numbers with ".0" ("16000.0"), "inf", "-inf",
// "nan", and exponent form outside the plain range ("1e-05", "1e+16").
#include <string>

namespace platform::system {

std::string formatDouble(double value);
std::string formatFloat(float value);
// printf-style formatting for the places that give a format ("%.2f").
std::string formatPrintf(const char* format, double value);

}  // namespace platform::system
