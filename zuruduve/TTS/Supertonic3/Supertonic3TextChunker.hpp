#pragma once
// Cuts text into chunks of at most maxLen characters (grapheme clusters),
// breaking at paragraphs, then sentences, then commas, then words.
#include <string>
#include <vector>

namespace zuruduve {

struct Supertonic3TextChunker {
    static std::vector<std::string> chunk(const std::string& text, int maxLen);

    // Exposed for tests.
    static std::vector<std::string> splitParagraphs(const std::string& text);
    static std::vector<std::string> splitSentences(const std::string& text);

private:
    static void packSentences(const std::string& text, int maxLen, std::vector<std::string>& chunks);
    static void packCommas(const std::string& text, int maxLen, std::vector<std::string>& chunks);
    static void packWords(const std::string& text, int maxLen, std::vector<std::string>& chunks);
};

}  // namespace zuruduve
