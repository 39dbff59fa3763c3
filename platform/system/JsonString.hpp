#pragma once
// JSON string literals for the programs' hand-written lines, where the bytes
// are fixed: quotation mark, reverse solidus and control characters escaped,
// non-ASCII kept as UTF-8, and the solidus escaped only where a peer expects
// "\/".
#include <string>
#include <string_view>

namespace platform::system {

struct JsonStringStyle {
    bool escapeSolidus = false;
    // Ill-formed UTF-8: replaced by U+FFFD per ill-formed part, or (false)
    // the append fails and writes nothing.
    bool replaceInvalidUtf8 = true;
};

// Appends `text` as a quoted JSON string; false (with `out` unchanged) when
// the text is not UTF-8 and the style does not replace it.
bool appendJsonString(std::string& out, std::string_view text, JsonStringStyle style = {});

}  // namespace platform::system
