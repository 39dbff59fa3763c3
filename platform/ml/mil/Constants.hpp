#pragma once
// Turns literal values (inline or BLOBFILE) into constant tensors. Weight
// files are opened once per file name and looked up under the model's
// "weights" folder by their last path component only.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/ml/mil/BlobFile.hpp"
#include "platform/ml/mil/Program.hpp"
#include "platform/ml/ops/Tensor.hpp"

namespace ml::mil {

class ConstantLoader {
public:
    ConstantLoader(std::filesystem::path modelDir, std::string milFile)
        : modelDir_(std::move(modelDir)), milFile_(std::move(milFile)) {}

    // Throws MLModelError::malformedModel (with the literal's line) on any fault.
    std::shared_ptr<ops::OwnedTensor> load(const Literal& literal);

    // For tests and the fuzz target: a weight file supplied in memory.
    void addWeightFile(const std::string& name, std::shared_ptr<BlobFile> file) { files_[name] = std::move(file); }
    // Drops the loader's hold on the weight files (constants that point into
    // them keep their own).
    void releaseFiles();

private:
    std::shared_ptr<BlobFile> file(const std::string& path, int line);
    std::shared_ptr<ops::OwnedTensor> fromBlob(const Literal& l, const ops::Shape& shape);
    std::filesystem::path modelDir_;
    std::string milFile_;
    std::map<std::string, std::shared_ptr<BlobFile>> files_;
    std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ops::OwnedTensor>> cache_;
};

// Unpacks `count` n-bit values stored LSB-first (sign-extending int4).
void unpackBits(const std::byte* data, std::int64_t count, int bits, bool isSigned, std::int32_t* out);

}  // namespace ml::mil
