/*
 * Converts word timings to and from JSON and builds them from token timings. The grouping keeps
 * one open word as text with a start and end time; a token either extends it or closes it and
 * opens the next.
 */
#include "zuruduve/ASR/Parakeet/WordTiming.hpp"

#include <string_view>

#include "zuruduve/ASR/Parakeet/RecognitionJson.hpp"

namespace zuruduve {

namespace rj = recognitionjson;

void to_json(nlohmann::json& j, const WordTiming& w) {
    j = nlohmann::json::object();
    j["word"] = w.word;
    j["startTime"] = w.startTime;
    j["endTime"] = w.endTime;
}

void from_json(const nlohmann::json& j, WordTiming& w) {
    rj::requireObject(j, "WordTiming");
    // Filled separately so that a missing or mistyped field throws before w is changed.
    WordTiming out;
    out.word = rj::string(rj::required(j, "word"), "word");
    out.startTime = rj::number(rj::required(j, "startTime"), "startTime");
    out.endTime = rj::number(rj::required(j, "endTime"), "endTime");
    w = std::move(out);
}

namespace {

constexpr std::string_view kWordStart = "\u2581";

// Length of the word-start marker or blank the piece begins with, else 0.
std::size_t markerLength(std::string_view piece) {
    // The marker is several bytes long in UTF-8, so its size is returned rather than 1.
    if (piece.starts_with(kWordStart)) return kWordStart.size();
    if (piece.starts_with(' ')) return 1;
    return 0;
}

// Spaces and tabs only: line breaks stay.
std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string text;
    double start = 0, end = 0;

    auto close = [&] {
        // Text is empty before the first word and after a token that was only a marker; neither
        // yields a word.
        if (text.empty()) return;
        const std::string_view trimmed = trimBlanks(text);
        if (!trimmed.empty()) words.push_back(WordTiming{std::string(trimmed), start, end});
    };

    for (const TokenTiming& t : tokenTimings) {
        const std::string& piece = t.token;
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
        const std::size_t marker = markerLength(piece);
        // A token without a marker still opens a word when no text is held. After a lone marker,
        // the word therefore takes its start time from the token that follows.
        if (marker == 0 && !text.empty()) {
            text += piece;
            end = t.endTime;
            continue;
        }
        close();
        text.assign(piece, marker, std::string::npos);
        start = t.startTime;
        end = t.endTime;
    }
    // No later token closes the last word, so it is done here.
    close();
    return words;
}

}  // namespace zuruduve
