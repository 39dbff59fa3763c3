#pragma once
// A tiny option classifier with the real interface:
//
//   "context_ids" i32 [1, 224], "option_ids" i32 [1, 32, 96], "option_mask"
//   i32 [1, 32] -> "logits" f32 [1, 32]: option i scores its first byte id
//   minus the context's first byte id ("c" against "a" scores 2);
//   "probabilities" f32 [1, 32]: softmax over the options in the mask,
//   exact zeros elsewhere.
#include <filesystem>
#include <string>

namespace testsupport {

struct CuaS1FormsModelWriter {
    bool extraInput = false;         // a fourth input, "temperature" f32 [1]
    int logitsWidth = 32;            // declared and produced width of "logits"
    bool unmaskedSoftmax = false;    // padding slots get probability mass
    bool maskInt8 = false;           // "option_mask" declared as int8 (not int32)

    // "<folder>/dir_i1_zivuz_fp16_options32.mlmodelc" unless `bundle` names another.
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& bundle = "dir_i1_zivuz_fp16_options32.mlmodelc") const;
    // The same model as a package.
    std::filesystem::path writePackage(const std::filesystem::path& folder,
                                       const std::string& bundle = "dir_i1_zivuz_fp16_options32.mlpackage") const;
};

}  // namespace testsupport
