/*
 * Builds a token-to-id map from a vocabulary file and encodes character lists into fixed-length
 * model input. load() numbers the lines and hands the map to the constructor, which normalizes the
 * keys again and resolves the four special ids. encode() normalizes each character the same way
 * before looking it up, so both sides must keep using nfcKey().
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include <stdexcept>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string text = RaveziVudFiles::readWholeFile(vocabURL);
    if (!platform::system::unicode::isValidUtf8(text))
        throw std::runtime_error("The file " + vocabURL.filename().string() +
                                 " couldn't be opened because it isn't in the correct format.");
    // The lines are views into `text`, which must stay alive and unchanged until the map is
    // filled.
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (true) {
        const std::size_t lf = text.find('\n', begin);
        if (lf == std::string::npos) {
            lines.emplace_back(std::string_view(text).substr(begin));
            break;
        }
        lines.emplace_back(std::string_view(text).substr(begin, lf - begin));
        begin = lf + 1;
    }
    if (lines.empty()) throw LoadError::emptyVocab(vocabURL);  // a split always yields a line; kept for safety
    Vocab vocab;
    vocab.reserve(lines.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Skips just the empty piece after a final line break: "a\nb\n" gives ids 0 and 1. An
        // empty line in the middle stays, so later ids still match their lines.
        if (line.empty() && n + 1 == lines.size()) continue;
        // If two lines share an NFC key, the later id replaces the earlier one.
        vocab[mandarintext::nfcKey(line)] = static_cast<std::int32_t>(n);
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab) {
    // Spellings of one NFC key: the NFC one wins, else the first in key order.
    for (const auto* entry : platform::system::inKeyOrder(vocab)) {
        std::string key = mandarintext::nfcKey(entry->first);
        // Assignment overrides an id left by another spelling, while emplace keeps what is there.
        if (key == entry->first) vocab_[std::move(key)] = entry->second;
        else vocab_.emplace(std::move(key), entry->second);
    }
    const auto idOf = [&](const char* token) {
        const auto it = vocab_.find(token);
        if (it == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return it->second;
    };
    clsId_ = idOf("[CLS]");
    sepId_ = idOf("[SEP]");
    padId_ = idOf("[PAD]");
    unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int maxLength) const {
    if (maxLength < 2)
        throw std::invalid_argument("MandarinBertTokenizer: maxLength " + std::to_string(maxLength) +
                                    " leaves no room for [CLS] and [SEP]");
    const auto length = static_cast<std::size_t>(maxLength);
    // Characters beyond this get no token and no position, so tokenPositionForChar can be shorter
    // than `chars`. The check above keeps the unsigned subtraction from wrapping.
    const std::size_t kept = std::min(chars.size(), length - 2);
    Encoded out;
    out.inputIds.reserve(length);
    out.inputIds.push_back(clsId_);
    out.tokenPositionForChar.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        // Taken before the push, so it is the index of the token about to be added: character 0 is
        // at position 1, after [CLS].
        out.tokenPositionForChar.push_back(out.inputIds.size());
        const auto it = vocab_.find(mandarintext::nfcKey(chars[i]));
        out.inputIds.push_back(it == vocab_.end() ? unkId_ : it->second);
    }
    out.inputIds.push_back(sepId_);
    // The mask is sized before padding so that it covers real tokens only. Two characters with
    // maxLength 5 give [CLS], a, b, [SEP], [PAD] and the mask 1, 1, 1, 1, 0.
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId_);
    out.attentionMask.resize(length, 0);
    out.tokenTypeIds.assign(length, 0);
    return out;
}

}  // namespace zuruduve
