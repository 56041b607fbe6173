// Sequential.add on layer objects whose slot the frame's accessors emptied or
// borrow: the layout rule answers before the emptiness check, and a borrowed
// object is refused with the container unchanged.
#include <Python.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bindings/raised.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {
namespace {

using namespace nb::literals;
using test_support::moved;
using test_support::raised;

nb::object nn_module() { return nb::module_::import_("quenlith").attr("nn"); }

size_t length(nb::handle seq) { return nb::len(seq); }

// A layer that is both emptied and in the wrong layout must be refused for its layout. Both layers
// below fail on both counts, so the message shows which check ran first.
TEST(SequentialAdd, TheLayoutRuleComesBeforeTheEmptinessCheck) {
  nb::object nn = nn_module();
  nb::object seq = nn.attr("Sequential")();
  nb::object conv_last = nn.attr("ZConv6DA")("cv", 1, 1, nb::make_tuple(1, 1, 3), "layout"_a = "NDHWC");
  nb::object pool_last = nn.attr("ZPooling")(3, nb::make_tuple(2, 2), nb::make_tuple(4, 4), "layout"_a = "NHWC");
  (void)layer::take_inner<ZConv6DAClass>(conv_last, "module");
  (void)layer::take_inner<ZPoolingClass>(pool_last, "module");
  EXPECT_EQ(raised([&] { seq.attr("add")(conv_last); }),
            "ValueError: Sequential.add only supports ZConv6DA with layout='NCDHW'");
  EXPECT_EQ(raised([&] { seq.attr("add")(pool_last); }),
            "ValueError: Sequential.add only supports ZPooling with layout='NCHW'");
  // With the default layout the first rule passes, which leaves the emptied slot as the one reason
  // to refuse.
  nb::object conv_first = nn.attr("ZConv6DA")("cv", 1, 1, nb::make_tuple(1, 1, 3));
  (void)layer::take_inner<ZConv6DAClass>(conv_first, "module");
  EXPECT_EQ(raised([&] { seq.attr("add")(conv_first); }),
            moved("ZConv6DA"));
  // Three refusals must leave nothing behind, not even a placeholder entry.
  EXPECT_EQ(length(seq), 0u);
}

TEST(SequentialAdd, ABorrowedLayerIsRefused) {
  nb::object nn = nn_module();
  nb::object seq = nn.attr("Sequential")();
  nb::object norm = nn.attr("LayerNorm")("ln", 3, -1.0, 1e-5);
  nb::object pool = nn.attr("ZPooling")(3, nb::make_tuple(2, 2), nb::make_tuple(4, 4));
  {
    // The read must live until the end of this block, because it is what keeps the layer borrowed
    // while add tries to take it.
    layer::Read<LayerNormClass> read = layer::inner<LayerNormClass>(norm, "module");
    EXPECT_EQ(raised([&] { seq.attr("add")(norm); }), "RuntimeError: Already borrowed");
    // The layout check borrows exclusively as well.
    layer::Object<ZPoolingClass>& obj = layer::object_arg<ZPoolingClass>(pool, "module");
    SharedBorrow held(obj.holder.borrow());
    EXPECT_EQ(raised([&] { seq.attr("add")(pool); }), "RuntimeError: Already borrowed");
  }
  EXPECT_EQ(length(seq), 0u);
  // Once the borrows ended both go in.
  seq.attr("add")(norm);
  // This succeeds because both shared borrows ended with the block above; a borrow that leaked
  // would raise again here.
  seq.attr("add")(pool);
  EXPECT_EQ(length(seq), 2u);
  // Adding moves the layer out of its Python object, so after a successful add that object is the
  // emptied one and reading it raises the moved error.
  EXPECT_EQ(raised([&] { (void)layer::inner<LayerNormClass>(norm, "module"); }),
            moved("LayerNorm"));
}

}  // namespace
}  // namespace qn::py
