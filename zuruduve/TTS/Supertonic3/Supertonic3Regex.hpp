#pragma once
// The front end's regular expressions, compiled once per thread; none when a
// pattern cannot be compiled (the step that uses it is then skipped).
#include "platform/system/Unicode.hpp"

namespace zuruduve::supertonic3regex {

// `pattern` must be a string with static storage: it is the cache key.
const platform::system::unicode::Regex* compiled(const char* pattern);

}  // namespace zuruduve::supertonic3regex
