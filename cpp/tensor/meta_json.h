// Conversions between metadata values and nlohmann-json values. Both keep
// object members in ascending byte order of the key and keep unsigned,
// negative and floating numbers apart, so a round trip changes nothing; a
// non-finite floating number becomes null. This header pulls in nlohmann/json:
// include it only where the conversion is needed.
#pragma once

#include <nlohmann/json.hpp>

#include "tensor/observe.h"

namespace qn::tensor {

nlohmann::json meta_value_to_json(const MetaValue& value);
MetaValue meta_value_from_json(const nlohmann::json& value);
// The text meta_value_to_json(value).dump() gives (the same bytes, and the
// same exception for a string that is not UTF-8), written without building
// the nlohmann-json tree.
std::string meta_value_dump(const MetaValue& value);

}  // namespace qn::tensor
