#include "tensor/meta_json.h"

namespace qn::tensor {

nlohmann::json meta_value_to_json(const MetaValue& v) {
  switch (v.kind()) {
    case MetaValue::Kind::Null: return nullptr;
    case MetaValue::Kind::Bool: return v.as_bool();
    case MetaValue::Kind::UInt: return v.as_uint();
    case MetaValue::Kind::Int: return v.as_int();
    case MetaValue::Kind::Float: return v.as_float();
    case MetaValue::Kind::String: return v.as_string();
    case MetaValue::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.items()) out.push_back(meta_value_to_json(item));
      return out;
    }
    case MetaValue::Kind::Object: {
      auto out = nlohmann::json::object();
      for (std::size_t i = 0; i < v.size(); ++i) out[std::string(v.key_at(i))] = meta_value_to_json(v.value_at(i));
      return out;
    }
  }
  return nullptr;
}

MetaValue meta_value_from_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return MetaValue::boolean(v.get<bool>());
    case T::number_unsigned: return MetaValue::uint(v.get<std::uint64_t>());
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      return i < 0 ? MetaValue::integer(i) : MetaValue::uint(static_cast<std::uint64_t>(i));
    }
    case T::number_float: return MetaValue::f64(v.get<double>());
    case T::string: return MetaValue::string(v.get_ref<const std::string&>());
    case T::array: {
      MetaValue out = MetaValue::array();
      for (const auto& item : v) out.push(meta_value_from_json(item));
      return out;
    }
    case T::object: {
      MetaValue out = MetaValue::object();
      for (const auto& [key, item] : v.items()) out.put(key, meta_value_from_json(item));
      return out;
    }
    case T::binary:
    case T::discarded:
    case T::null: break;
  }
  return MetaValue();
}

}  // namespace qn::tensor
