#pragma once
// Per-prediction options. An output backing is a caller array that receives
// the output of that name: it must have the output's data type and the shape
// the program produces (any strides); the prediction returns that same array.
// A backing may be one of the inputs (a state updated in place).
#include <map>
#include <string>

#include "platform/ml/MLMultiArray.hpp"

namespace ml {

struct MLPredictionOptions {
    std::map<std::string, MLMultiArray> outputBackings;
};

}  // namespace ml
