#include "nn/nn_events.h"

#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;

void emit_tensor_util_route_metadata(std::string_view op_name, std::uint8_t requested, std::uint8_t selected,
                                     std::string_view status, std::uint64_t values, std::uint64_t threshold) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("choice_source", "threshold_guard");
    d.put_str("requested_backend", attrs::tensor_backend_code_label(requested));
    d.put_str("selected_backend", attrs::tensor_backend_code_label(selected));
    d.put_str("status", status);
    attrs::put_count(d, "threshold", threshold);
    attrs::put_count(d, "values", values);
    return d;
  });
}

}  // namespace qn::nn
