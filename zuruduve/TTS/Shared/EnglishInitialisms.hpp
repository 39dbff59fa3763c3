#pragma once
// Upper-case words that English text reads letter by letter ("AI", "US"),
// ahead of any lexicon entry for the same spelling.
#include <set>
#include <string>

namespace zuruduve {

struct EnglishInitialisms {
    static const std::set<std::string>& letterNameOverrides();
};

}  // namespace zuruduve
