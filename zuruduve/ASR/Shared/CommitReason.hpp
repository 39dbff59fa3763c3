#pragma once
// Why the punctuation commit layer committed text.
#include <string>

namespace zuruduve {

class CommitReason {
public:
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    // `mark` is the punctuation character (one grapheme) found in the text.
    static CommitReason punctuation(std::string mark) { return CommitReason(Kind::punctuation, std::move(mark)); }
    static CommitReason debounceTimeout() { return CommitReason(Kind::debounceTimeout, {}); }
    static CommitReason manualCommit() { return CommitReason(Kind::manualCommit, {}); }
    static CommitReason endOfUtterance() { return CommitReason(Kind::endOfUtterance, {}); }

    Kind kind() const noexcept { return kind_; }
    // The mark of a punctuation commit; empty otherwise.
    const std::string& mark() const noexcept { return mark_; }
    bool operator==(const CommitReason&) const = default;

private:
    CommitReason(Kind kind, std::string mark) : kind_(kind), mark_(std::move(mark)) {}
    Kind kind_;
    std::string mark_;
};

}  // namespace zuruduve
