#pragma once
// The g2pW polyphone model: a BERT-style classifier that scores every
// reading of the polyphone catalogue for one marked character of a
// sentence. One prediction per decided character, over the whole sentence
// encoded once at maxLength tokens. Its fields never change after
// construction and the model is read-only, so calls need no lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneDisambiguator.hpp"

namespace zuruduve {

class MandarinG2pwModel : public MandarinPolyphoneDisambiguator {
public:
    class InferenceError : public Error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(std::string name) {
            std::string message = "g2pW model output '" + name + "' is missing";
            return InferenceError(Kind::missingOutput, std::move(message), std::move(name));
        }
        static InferenceError shapeMismatch(std::string detail) {
            std::string message = "g2pW shape mismatch: " + detail;
            return InferenceError(Kind::shapeMismatch, std::move(message), std::move(detail));
        }
        Kind kind() const noexcept { return kind_; }
        // The output name or the mismatch detail.
        const std::string& detail() const noexcept { return detail_; }

    private:
        InferenceError(Kind kind, std::string message, std::string detail)
            : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        std::string detail_;
    };

    MandarinG2pwModel(ml::MLModel model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      int maxLength);

    // Position -> chosen label (as the catalogue writes it). Targets out of
    // range, beyond the encoded length or without candidates are absent.
    std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                    const std::vector<std::size_t>& targets) override;

    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    int maxLength() const noexcept { return maxLength_; }

    // An int32 array of `shape` holding `values`; shapeMismatch when the
    // element count differs.
    static ml::MLMultiArray makeInt32Array(const std::vector<std::int32_t>& values,
                                           const std::vector<std::int64_t>& shape);
    // Every element in linear order as float: f32 copied, f64 narrowed,
    // other types converted element by element.
    static std::vector<float> flatten(const ml::MLMultiArray& array);

private:
    std::vector<float> runOne(const ml::MLMultiArray& inputIds, const ml::MLMultiArray& attentionMask,
                              const ml::MLMultiArray& tokenTypeIds, std::size_t targetPosition) const;

    const ml::MLModel model_;
    const MandarinBertTokenizer tokenizer_;
    const MandarinPolyphoneCatalog catalog_;
    const int maxLength_;
};

}  // namespace zuruduve
