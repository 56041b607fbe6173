// The layout layer classes of quenlith.nn: FeatureReorder2d and ZPooling, and
// the parsers of layout, direction and pooling-mode texts.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "nn/pool.h"
#include "nn/structural.h"
#include "python/nn/classes.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

// Anything other than NCHW is written as NHWC, so a further layout value would need its own case
// here as well as in parse_feature_layout.
const char* layout_name(nn::FeatureLayout layout) { return layout == nn::FeatureLayout::NCHW ? "NCHW" : "NHWC"; }
// Gives the long spelling, so a layer built with direction "to" reads back as "to_canonical". Both
// spellings returned here are accepted again by parse_reorder_direction.
const char* direction_name(nn::ReorderDirection d) {
  return d == nn::ReorderDirection::ToCanonical ? "to_canonical" : "from_canonical";
}

nb::object reorder_init(nb::handle self, Args& a) {
  const size_t channels = to_usize(a[0], "channels");
  const size_t height = to_usize(a[1], "height");
  const size_t width = to_usize(a[2], "width");
  // The texts are converted before either is parsed, so a direction of the wrong type is reported
  // ahead of an unknown layout name.
  const std::string layout_text = a.given(3) ? to_string(a[3], "layout") : std::string("NCHW");
  const std::string direction_text = a.given(4) ? to_string(a[4], "direction") : std::string("to_canonical");
  const nn::FeatureLayout layout = parse_feature_layout(layout_text);
  const nn::ReorderDirection direction = parse_reorder_direction(direction_text);
  // Reached once all five arguments have been converted and parsed; an error in any of them leaves
  // before construct is called.
  layer::construct<FeatureReorder2dClass>(self, nn::FeatureReorder2d(channels, height, width, layout, direction));
  return nb::none();
}

// The tuple is (channels, height, width) for both layouts: an NHWC layer reports its channels
// first too, in the order the constructor takes them.
nb::object reorder_shape(nb::handle self, Args&) {
  layer::Read<FeatureReorder2dClass> r(layer::self_of<FeatureReorder2dClass>(self));
  return nb::make_tuple(uint_object(r.layer.channels()), uint_object(r.layer.height()), uint_object(r.layer.width()));
}
nb::object reorder_layout(nb::handle self, Args&) {
  layer::Read<FeatureReorder2dClass> r(layer::self_of<FeatureReorder2dClass>(self));
  return nb::str(layout_name(r.layer.layout()));
}
nb::object reorder_direction(nb::handle self, Args&) {
  layer::Read<FeatureReorder2dClass> r(layer::self_of<FeatureReorder2dClass>(self));
  return nb::str(direction_name(r.layer.direction()));
}

// The repr answers also for an emptied holder.
nb::object reorder_repr(nb::handle self, Args&) {
  // Works on the holder directly, unlike the getters above, because it has to see a null layer
  // pointer and still produce a text.
  layer::Object<FeatureReorder2dClass>& obj = layer::self_of<FeatureReorder2dClass>(self);
  // Held until the return, so the fields put into the text are read under one borrow.
  SharedBorrow borrow(obj.holder.borrow());
  const nn::FeatureReorder2d* l = obj.holder.layer();
  if (!l) return nb::str("FeatureReorder2d(moved)");
  // With channels 3, height 4, width 5 and the defaults this gives FeatureReorder2d(shape=(3, 4,
  // 5), layout='NCHW', direction='to_canonical').
  const std::string text = "FeatureReorder2d(shape=(" + std::to_string(l->channels()) + ", " +
                           std::to_string(l->height()) + ", " + std::to_string(l->width()) + "), layout='" +
                           layout_name(l->layout()) + "', direction='" + direction_name(l->direction()) + "')";
  return nb::str(text.c_str());
}

// ---- ZPooling ----------------------------------------------------------------

PoolMode parse_pool_mode(const std::string& text) {
  // Matching ignores ASCII case, and the error quotes the lowered text: "MIN" is reported as
  // 'min'.
  const std::string lower = ascii_case(text, false);
  if (lower == "max") return PoolMode::Max;
  if (lower == "avg" || lower == "average") return PoolMode::Avg;
  throw_value_error("unknown pooling mode '" + lower + "', expected 'max' or 'avg'");
}

// A tuple of exactly two sizes; another length is a ValueError without prefix.
Pair pair_arg(nb::handle value, const char* name) {
  // A list of two sizes is refused here, since the check asks for a tuple or a subclass of it.
  if (!PyTuple_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "PyTuple"));
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  // Must come before the reads below: PyTuple_GET_ITEM does no bounds check, so a shorter tuple
  // would be read past its end.
  if (n != 2) throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // The first element is the height and the second the width. Braced initialisation evaluates left
  // to right, so a bad height is reported before a bad width, both under the same argument name.
  return Pair{to_usize(PyTuple_GET_ITEM(value.ptr(), 0), name), to_usize(PyTuple_GET_ITEM(value.ptr(), 1), name)};
}

// Builds the concrete pool from the geometry and returns it behind the common base, so that
// pooling_init can keep either kind in one pointer and the later calls need not look at the mode.
// The Result of create is unwrapped before anything is allocated for the pool object.
template <class Pool>
std::unique_ptr<nn::detail::Pool2dBase> make_pool(const nn::PoolGeometry& g) {
  return std::make_unique<Pool>(unwrap(Pool::create(g)));
}

// Converts the arguments, builds the pool, works out the output size and then hands the pool and
// its settings over together. The settings stay with the object because the pool is driven in
// canonical order, while callers pass and receive tensors in their own layout.
nb::object pooling_init(nb::handle self, Args& a) {
  PoolSettings s;
  s.channels = to_usize(a[0], "channels");
  s.kernel = pair_arg(a[1], "kernel");
  s.input = pair_arg(a[2], "input_hw");
  // Kept apart as an optional because its default is not a constant but the kernel, filled in once
  // the other arguments are parsed.
  const std::optional<Pair> stride = a.present(3) ? std::optional<Pair>(pair_arg(a[3], "stride")) : std::nullopt;
  s.padding = a.given(4) ? pair_arg(a[4], "padding") : Pair{};
  const std::string layout = a.given(5) ? to_string(a[5], "layout") : std::string("NCHW");
  const std::string mode = a.given(6) ? to_string(a[6], "mode") : std::string("max");
  s.layout = parse_feature_layout(layout);
  s.mode = parse_pool_mode(mode);
  // Without a stride the windows do not overlap: kernel (2, 3) gives stride (2, 3).
  s.stride = stride.value_or(s.kernel);
  // The fields are filled by position with plain sizes, so the compiler would not notice a swap.
  // The order is kernel, stride, padding, input, each height before width, then channels.
  const nn::PoolGeometry g{s.kernel.h, s.kernel.w,  s.stride.h, s.stride.w, s.padding.h,
                           s.padding.w, s.input.h,  s.input.w,  s.channels};
  // Runs before the size check below, so a geometry that create refuses is reported with the error
  // of create.
  std::unique_ptr<nn::detail::Pool2dBase> layer =
      s.mode == PoolMode::Max ? make_pool<nn::MaxPool2d>(g) : make_pool<nn::AvgPool2d>(g);
  const size_t padded_h = s.input.h + 2 * s.padding.h, padded_w = s.input.w + 2 * s.padding.w;
  // Keeps the unsigned subtractions below from wrapping: input height 2 with no padding and kernel
  // height 3 would otherwise give a huge output height instead of an error.
  if (padded_h < s.kernel.h || padded_w < s.kernel.w)
    throw_tensor_error(tensor::TensorError::invalid_dimensions(padded_h, std::max(s.kernel.h, s.kernel.w)));
  // The division rounds down, so a last partial step is dropped. Input 6, padding 1, kernel 3 and
  // stride 2 give (8 - 3) / 2 + 1 = 3.
  s.output = Pair{(padded_h - s.kernel.h) / s.stride.h + 1, (padded_w - s.kernel.w) / s.stride.w + 1};
  // The settings are moved out here, so nothing may read s afterwards.
  layer::construct<ZPoolingClass>(self, std::move(layer), std::move(s));
  return nb::none();
}

// Brings a caller's tensor into the order the pool works in. The hw argument must be the size of
// this very tensor: s.input for an input, s.output for a gradient of the output.
tensor::Tensor to_layer(const tensor::Tensor& t, const PoolSettings& s, const Pair& hw) {
  return unwrap(nn::reorder_feature_rows(t, s.channels, hw.h, hw.w, s.layout, nn::ReorderDirection::ToCanonical));
}
// The inverse of to_layer for results. The reorder's Result goes to wrap_tensor as it is, which is
// why there is no unwrap here.
nb::object to_caller(const tensor::Tensor& t, const PoolSettings& s, const Pair& hw) {
  return wrap_tensor(nn::reorder_feature_rows(t, s.channels, hw.h, hw.w, s.layout, nn::ReorderDirection::FromCanonical));
}

// Reorders the input at the input size, runs the pool, and reorders the result back at the output
// size computed in pooling_init. The borrow is taken before the argument is read and lasts until
// the result is wrapped.
nb::object pooling_forward(nb::handle self, Args& a) {
  layer::Object<ZPoolingClass>& obj = layer::self_of<ZPoolingClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  // The name is looked up rather than fixed because this body also serves __call__, where the
  // parameter is called x and not input.
  ReadTensor input(a[0], a.name(0));
  const PoolSettings& s = obj.extra;
  const tensor::Tensor canonical = to_layer(input.tensor, s, s.input);
  const tensor::Tensor out = unwrap(layer::layer_of(obj).forward(canonical));
  return to_caller(out, s, s.output);
}
nb::object pooling_call(nb::handle self, Args& a) { return pooling_forward(self, a); }

// Takes the original input and the gradient of the output, both in the caller's layout, and
// returns the gradient of the input in that layout. The borrow is exclusive, so the layer cannot
// be in use by another call meanwhile.
nb::object pooling_backward(nb::handle self, Args& a) {
  layer::Object<ZPoolingClass>& obj = layer::self_of<ZPoolingClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], "input");
  ReadTensor grad(a[1], "grad_output");
  const PoolSettings& s = obj.extra;
  const tensor::Tensor canonical_input = to_layer(input.tensor, s, s.input);
  // The gradient has the shape of the forward result, hence s.output here, while dx below has the
  // shape of the input and goes back with s.input.
  const tensor::Tensor canonical_grad = to_layer(grad.tensor, s, s.output);
  const tensor::Tensor dx = unwrap(layer::layer_of(obj).backward(canonical_input, canonical_grad));
  return to_caller(dx, s, s.input);
}

// Properties answer from the settings, with or without the layer.
const PoolSettings& settings_of(nb::handle self) {
  layer::Object<ZPoolingClass>& obj = layer::self_of<ZPoolingClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  return obj.extra;
}
// Height comes first, as in pair_arg, so a kernel or stride read from one layer can be passed to
// the constructor of another.
nb::object pair_object(const Pair& p) { return nb::make_tuple(uint_object(p.h), uint_object(p.w)); }
nb::object pooling_mode(nb::handle self, Args&) {
  return nb::str(settings_of(self).mode == PoolMode::Max ? "max" : "avg");
}
nb::object pooling_layout(nb::handle self, Args&) { return nb::str(ZPoolingClass::layout_text(settings_of(self))); }
nb::object pooling_channels(nb::handle self, Args&) { return uint_object(settings_of(self).channels); }
nb::object pooling_input_hw(nb::handle self, Args&) { return pair_object(settings_of(self).input); }
// Answers with the size stored by pooling_init; the pool itself is not asked.
nb::object pooling_output_hw(nb::handle self, Args&) { return pair_object(settings_of(self).output); }
nb::object pooling_kernel(nb::handle self, Args&) { return pair_object(settings_of(self).kernel); }
nb::object pooling_stride(nb::handle self, Args&) { return pair_object(settings_of(self).stride); }
nb::object pooling_padding(nb::handle self, Args&) { return pair_object(settings_of(self).padding); }

}  // namespace

// Used by both constructors in this file, which therefore accept the same names. Case is ignored,
// and the error quotes the raised text: "chw" appears as 'CHW'.
nn::FeatureLayout parse_feature_layout(const std::string& text) {
  const std::string upper = ascii_case(text, true);
  if (upper == "NCHW") return nn::FeatureLayout::NCHW;
  if (upper == "NHWC") return nn::FeatureLayout::NHWC;
  throw_value_error("unsupported layout '" + upper + "', expected 'NCHW' or 'NHWC'");
}

// The short forms "to" and "from" are accepted beside the full names, though the error text offers
// the full ones.
nn::ReorderDirection parse_reorder_direction(const std::string& text) {
  const std::string lower = ascii_case(text, false);
  if (lower == "to" || lower == "to_canonical") return nn::ReorderDirection::ToCanonical;
  if (lower == "from" || lower == "from_canonical") return nn::ReorderDirection::FromCanonical;
  throw_value_error("unknown direction '" + lower + "', expected 'to_canonical' or 'from_canonical'");
}

// The signature texts fix the argument positions: reorder_init reads layout as a[3] and direction
// as a[4], and pooling_init reads stride to mode as a[3] to a[6]. Reordering a signature means
// changing those indices too.
void register_layout_classes(nb::handle nn) {
  layer::register_class<FeatureReorder2dClass, reorder_init>(
      nn, "(channels, height, width, *, layout=\"NCHW\", direction=\"to_canonical\")", [](nb::handle c) {
        property<reorder_shape>(c, "shape");
        property<reorder_layout>(c, "layout");
        property<reorder_direction>(c, "direction");
        method<reorder_repr>(c, "__repr__", "($self)");
      });
  layer::register_class<ZPoolingClass, pooling_init>(
      nn, "(channels, kernel, input_hw, *, stride=None, padding=..., layout=\"NCHW\", mode=\"max\")",
      [](nb::handle c) {
        method<pooling_forward>(c, "forward", "($self, input)");
        method<pooling_call>(c, "__call__", "($self, x)");
        method<pooling_backward>(c, "backward", "($self, input, grad_output)");
        property<pooling_mode>(c, "mode");
        property<pooling_layout>(c, "layout");
        property<pooling_channels>(c, "channels");
        property<pooling_input_hw>(c, "input_hw");
        property<pooling_output_hw>(c, "output_hw");
        property<pooling_kernel>(c, "kernel");
        property<pooling_stride>(c, "stride");
        property<pooling_padding>(c, "padding");
      });
}

}  // namespace qn::py
