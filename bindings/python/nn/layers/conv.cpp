// The ZConv class of quenlith.nn, with the caller's feature order converted
// around every pass, and the module functions for convolution and pooling
// output sizes, swap invariance and feature reordering.
#include <optional>
#include <string>
#include <vector>

#include "nn/coherence/records.h"
#include "nn/layers/conv/conv.h"
#include "nn/layers/structural.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

nb::object pair_object(const Pair& p) { return nb::make_tuple(uint_object(p.h), uint_object(p.w)); }

// ZConv(name, in_channels, out_channels, input_hw, kernel, *, stride=None,
// padding=(0, 0), dilation=(1, 1), layout="NCHW").
nb::object zconv_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  // Collects what the attributes will report later. The layer gets the same numbers through its
  // own config, so the two must be kept in step.
  ZConvSettings s;
  s.in_channels = to_usize(a[1], "in_channels");
  s.out_channels = to_usize(a[2], "out_channels");
  s.input = pair_arg(a[3], "input_hw");
  s.kernel = pair_arg(a[4], "kernel");
  // An omitted stride means (1, 1) here, unlike pool_output_shape, where it means the kernel.
  s.stride = optional_pair_arg(a, 5, "stride").value_or(Pair{1, 1});
  s.padding = a.given(6) ? pair_arg(a[6], "padding") : Pair{0, 0};
  s.dilation = a.given(7) ? pair_arg(a[7], "dilation") : Pair{1, 1};
  const std::string layout = a.given(8) ? to_string(a[8], "layout") : std::string("NCHW");
  // The layout goes into the settings only; the layer's config has no field for it. An unknown
  // name is rejected before a layer is created.
  s.layout = parse_feature_layout(layout);
  // Filled by position: channels, kernel, stride, padding, dilation, input, with height before
  // width in each pair. The input size comes last here although it precedes the kernel in the
  // Python signature, and a swapped pair would be hard to notice.
  const nn::ZConv::Config config{s.in_channels, s.out_channels, s.kernel.h,   s.kernel.w,   s.stride.h,
                                 s.stride.w,    s.padding.h,    s.padding.w,  s.dilation.h, s.dilation.w,
                                 s.input.h,     s.input.w};
  // Created before the output size is computed, so a configuration the layer refuses is reported
  // in the layer's own words. The name is moved from and must not be used afterwards.
  nn::ZConv conv = unwrap(nn::ZConv::create(std::move(name), config));
  s.output = unwrap(nn::conv_output_hw(s.input, s.kernel, s.stride, s.padding, s.dilation));
  layer::construct<ZConvClass>(self, std::move(conv), std::move(s));
  return nb::none();
}

// The layer keeps its old dilation on failure, and so do the stored fields.
nb::object zconv_set_dilation(nb::handle self, Args& a) {
  layer::Object<ZConvClass>& obj = layer::self_of<ZConvClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const Pair dilation = pair_arg(a[0], "dilation");
  // The layer goes first because it may refuse the new value; unwrap then throws before a stored
  // field has changed.
  unwrap(layer::layer_of(obj).set_dilation(dilation.h, dilation.w));
  ZConvSettings& s = obj.extra;
  // The new dilation is passed directly because s.dilation still holds the old one at this point.
  // The output size has to be refreshed too, since output_hw is answered from the stored field and
  // not computed on reading.
  s.output = unwrap(nn::conv_output_hw(s.input, s.kernel, s.stride, s.padding, dilation));
  s.dilation = dilation;
  return nb::none();
}

// Attributes answer from the stored fields, with or without the layer.
const ZConvSettings& settings_of(nb::handle self) {
  layer::Object<ZConvClass>& obj = layer::self_of<ZConvClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  // The reference points into the Python object and the borrow ends on return. The getters below
  // read one field at once and keep nothing, and a new caller should do the same.
  return obj.extra;
}
// Gives the name of the parsed layout, not the text the caller typed.
nb::object zconv_layout(nb::handle self, Args&) { return nb::str(layout_name(settings_of(self).layout)); }
nb::object zconv_in_channels(nb::handle self, Args&) { return uint_object(settings_of(self).in_channels); }
nb::object zconv_out_channels(nb::handle self, Args&) { return uint_object(settings_of(self).out_channels); }
nb::object zconv_input_hw(nb::handle self, Args&) { return pair_object(settings_of(self).input); }
nb::object zconv_output_hw(nb::handle self, Args&) { return pair_object(settings_of(self).output); }
nb::object zconv_kernel(nb::handle self, Args&) { return pair_object(settings_of(self).kernel); }
nb::object zconv_stride(nb::handle self, Args&) { return pair_object(settings_of(self).stride); }
nb::object zconv_padding(nb::handle self, Args&) { return pair_object(settings_of(self).padding); }
// Together with output_hw, this is the attribute that set_dilation can change; the other fields
// stay as the constructor stored them.
nb::object zconv_dilation(nb::handle self, Args&) { return pair_object(settings_of(self).dilation); }

// ---- module functions ----------------------------------------------------------

// conv_output_shape(input_hw, kernel_hw, *, stride=None, padding=None, dilation=None)
nb::object conv_output_shape(nb::handle, Args& a) {
  const Pair input = pair_arg(a[0], "input_hw");
  const Pair kernel = pair_arg(a[1], "kernel_hw");
  const std::optional<Pair> stride = optional_pair_arg(a, 2, "stride");
  const std::optional<Pair> padding = optional_pair_arg(a, 3, "padding");
  const std::optional<Pair> dilation = optional_pair_arg(a, 4, "dilation");
  // The same calculation and the same defaults as the ZConv constructor, so equal arguments give
  // the pair that a layer reports as output_hw.
  return pair_object(unwrap(nn::conv_output_hw(input, kernel, stride.value_or(Pair{1, 1}),
                                               padding.value_or(Pair{0, 0}), dilation.value_or(Pair{1, 1}))));
}

// pool_output_shape(input_hw, kernel_hw, *, stride=None, padding=None); the
// stride defaults to the kernel.
nb::object pool_output_shape(nb::handle, Args& a) {
  const Pair input = pair_arg(a[0], "input_hw");
  const Pair kernel = pair_arg(a[1], "kernel_hw");
  const std::optional<Pair> stride = optional_pair_arg(a, 2, "stride");
  const std::optional<Pair> padding = optional_pair_arg(a, 3, "padding");
  // With the stride left out, a kernel of (2, 3) is also used as stride (2, 3), so neighbouring
  // windows touch without overlapping.
  return pair_object(
      unwrap(nn::pool_output_hw(input, kernel, stride.value_or(kernel), padding.value_or(Pair{0, 0}))));
}

nb::object is_swap_invariant(nb::handle, Args& a) {
  // The values are converted to single precision first, so numbers that differ only beyond float
  // precision are compared as equal.
  const std::vector<float> arrangement = to_f32_list(a[0], "arrangement");
  return nb::bool_(nn::is_swap_invariant(arrangement));
}

// Both texts are read before the tensor is looked at, whatever the layout.
nb::object reorder_feature_tensor(nb::handle, Args& a) {
  // The tensor argument is opened first and stays readable until the reordered result has been
  // made.
  ReadTensor input(a[0], "tensor");
  const size_t channels = to_usize(a[1], "channels");
  const size_t height = to_usize(a[2], "height");
  const size_t width = to_usize(a[3], "width");
  const std::string layout_text = a.given(4) ? to_string(a[4], "layout") : std::string("NCHW");
  const std::string direction_text = a.given(5) ? to_string(a[5], "direction") : std::string("to_canonical");
  // Layout is parsed before direction, so with two unknown names the error is about the layout.
  const nn::FeatureLayout layout = parse_feature_layout(layout_text);
  const nn::ReorderDirection direction = parse_reorder_direction(direction_text);
  return wrap_tensor(nn::reorder_feature_rows(input.tensor, channels, height, width, layout, direction));
}

}  // namespace

// As with other signatures, the index on Args follows the parameter order without $self: layout is
// a[8] in the constructor. The text shows padding and dilation as "..." because their defaults,
// (0, 0) and (1, 1), are filled in by zconv_init.
void register_conv_entries(nb::handle nn) {
  layer::register_class<ZConvClass, zconv_init>(
      nn,
      "(name, in_channels, out_channels, input_hw, kernel, *, stride=None, padding=..., dilation=..., "
      "layout=\"NCHW\")",
      [](nb::handle c) {
        method<image_forward<ZConvClass>>(c, "forward", "($self, input)");
        // The argument is called x here but input in forward, which matters to callers that pass
        // it by keyword.
        method<image_call<ZConvClass>>(c, "__call__", "($self, x)");
        method<image_backward<ZConvClass>>(c, "backward", "($self, input, grad_output)");
        method<zconv_set_dilation>(c, "set_dilation", "($self, dilation)");
        property<zconv_layout>(c, "layout");
        property<zconv_in_channels>(c, "in_channels");
        property<zconv_out_channels>(c, "out_channels");
        property<zconv_input_hw>(c, "input_hw");
        property<zconv_output_hw>(c, "output_hw");
        property<zconv_kernel>(c, "kernel");
        property<zconv_stride>(c, "stride");
        property<zconv_padding>(c, "padding");
        property<zconv_dilation>(c, "dilation");
      });
  def<conv_output_shape>(nn, "conv_output_shape",
                         "(input_hw, kernel_hw, *, stride=None, padding=None, dilation=None)");
  // Pooling takes no dilation, so its keyword list is one shorter than the convolution's.
  def<pool_output_shape>(nn, "pool_output_shape", "(input_hw, kernel_hw, *, stride=None, padding=None)");
  def<is_swap_invariant>(nn, "is_swap_invariant", "(arrangement)");
  def<reorder_feature_tensor>(
      nn, "reorder_feature_tensor",
      "(tensor, channels, height, width, *, layout=\"NCHW\", direction=\"to_canonical\")");
}

}  // namespace qn::py
