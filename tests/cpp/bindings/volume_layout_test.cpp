// A channel-last ZConv6DA given a tensor stored column by column reads it by
// its values, exactly as the same values stored by rows.
#include <Python.h>
#include <gtest/gtest.h>

#include <vector>

#include "python/tensor/object.h"
#include "tensor/layout_ops.h"
#include "tensor/tensor.h"

namespace qn::py {
namespace {

using namespace nb::literals;

TEST(VolumeLayout, ChannelLastInputIsReadByItsValuesWhateverItsStorage) {
  std::vector<float> v(2 * 12);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * static_cast<float>(i) - 1.0f;
  const tensor::Tensor rows = *tensor::Tensor::from_vec(2, 12, v);
  const tensor::Tensor cols = *tensor::to_layout(rows, tensor::Layout::col_major());
  ASSERT_FALSE(cols.layout().is_row_major());
  nb::object layer = nb::module_::import_("quenlith").attr("nn").attr("ZConv6DA")(
      "c", 2, 3, nb::make_tuple(2, 1, 3), "layout"_a = "NDHWC");
  const nb::object by_rows = layer(wrap_tensor(rows)).attr("tolist")();
  const nb::object by_cols = layer(wrap_tensor(cols)).attr("tolist")();
  EXPECT_TRUE(by_rows.equal(by_cols));
  const nb::object grad = wrap_tensor(*tensor::Tensor::from_vec(2, 18, std::vector<float>(36, 1.0f)));
  EXPECT_TRUE(layer.attr("backward")(wrap_tensor(rows), grad).attr("tolist")().equal(
      layer.attr("backward")(wrap_tensor(cols), grad).attr("tolist")()));
}

}  // namespace
}  // namespace qn::py
