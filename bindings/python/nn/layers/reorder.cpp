// The layout layer classes of quenlith.nn: FeatureReorder2d, ZPooling and
// Pool2d, the parsers of layout, direction and pooling-mode texts, and the
// pair arguments and row conversions the image-like classes share.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "nn/layers/conv/pool.h"
#include "nn/layers/structural.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

// The two names are the long forms parse_reorder_direction accepts, so the text of the direction
// property can be passed back to the constructor.
const char* direction_name(nn::ReorderDirection d) {
  return d == nn::ReorderDirection::ToCanonical ? "to_canonical" : "from_canonical";
}

// Conversion runs in stages: the three sizes, then both texts to strings, then the parsing of
// layout before direction. A direction of the wrong type is therefore reported before an unknown
// layout name. construct comes last, so it is not reached when an earlier step throws.
nb::object reorder_init(nb::handle self, Args& a) {
  const size_t channels = to_usize(a[0], "channels");
  const size_t height = to_usize(a[1], "height");
  const size_t width = to_usize(a[2], "width");
  const std::string layout_text = a.given(3) ? to_string(a[3], "layout") : std::string("NCHW");
  const std::string direction_text = a.given(4) ? to_string(a[4], "direction") : std::string("to_canonical");
  const nn::FeatureLayout layout = parse_feature_layout(layout_text);
  const nn::ReorderDirection direction = parse_reorder_direction(direction_text);
  layer::construct<FeatureReorder2dClass>(self, nn::FeatureReorder2d(channels, height, width, layout, direction));
  return nb::none();
}

// The sizes come from the layer itself, since this class is constructed without a settings record
// like the one the pooling classes keep.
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
  layer::Object<FeatureReorder2dClass>& obj = layer::self_of<FeatureReorder2dClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  // The raw pointer is null once the layer has been taken out. It points into the holder, so the
  // borrow above has to stay alive until the text is built.
  const nn::FeatureReorder2d* l = obj.holder.layer();
  if (!l) return nb::str("FeatureReorder2d(moved)");
  const std::string text = "FeatureReorder2d(shape=(" + std::to_string(l->channels()) + ", " +
                           std::to_string(l->height()) + ", " + std::to_string(l->width()) + "), layout='" +
                           layout_name(l->layout()) + "', direction='" + direction_name(l->direction()) + "')";
  return nb::str(text.c_str());
}

// ---- ZPooling and Pool2d -------------------------------------------------------

PoolMode parse_pool_mode(const std::string& text) {
  // Matching ignores ASCII case because the text is lowered first: "AVG" and "Avg" both select
  // average pooling. The error quotes the lowered text, not the caller's spelling.
  const std::string lower = ascii_case(text, false);
  if (lower == "max") return PoolMode::Max;
  // "average" is only an input alias; the mode property answers "avg" for it.
  if (lower == "avg" || lower == "average") return PoolMode::Avg;
  throw_value_error("unknown pooling mode '" + lower + "', expected 'max' or 'avg'");
}

// Builds the concrete pool by value, lets unwrap turn a failed create into an exception, and moves
// the result to the heap behind the common base. ZPooling and Pool2d can thus hold either kind
// through one pointer type.
template <class Pool>
std::unique_ptr<nn::detail::Pool2dBase> make_pool(const nn::PoolGeometry& g) {
  return std::make_unique<Pool>(unwrap(Pool::create(g)));
}

// The layer of the settings' mode (its zero-size InvalidDimensions raised).
std::unique_ptr<nn::detail::Pool2dBase> pool_layer(const PoolSettings& s) {
  // The fields are filled by position: kernel, stride, padding, input size, then channels, with
  // height before width in every pair. They are all plain sizes, so a swapped pair would still
  // compile.
  const nn::PoolGeometry g{s.kernel.h, s.kernel.w, s.stride.h, s.stride.w, s.padding.h,
                           s.padding.w, s.input.h,  s.input.w,  s.channels};
  return s.mode == PoolMode::Max ? make_pool<nn::MaxPool2d>(g) : make_pool<nn::AvgPool2d>(g);
}


// Collects the arguments into a PoolSettings, builds the layer from it, then stores both in the
// object. The passes use the layer, while the properties read the settings, so both must come from
// the same values.
nb::object pooling_init(nb::handle self, Args& a) {
  PoolSettings s;
  s.channels = to_usize(a[0], "channels");
  s.kernel = pair_arg(a[1], "kernel");
  s.input = pair_arg(a[2], "input_hw");
  // Kept optional for now because the default is the kernel, not a constant. It is resolved below:
  // kernel (3, 2) without a stride gives stride (3, 2), so neighbouring windows touch without
  // overlapping.
  const std::optional<Pair> stride = optional_pair_arg(a, 3, "stride");
  // A given padding goes straight to pair_arg here, while Pool2d sends its padding through
  // optional_pair_arg.
  s.padding = a.given(4) ? pair_arg(a[4], "padding") : Pair{};
  const std::string layout = a.given(5) ? to_string(a[5], "layout") : std::string("NCHW");
  const std::string mode = a.given(6) ? to_string(a[6], "mode") : std::string("max");
  s.layout = parse_feature_layout(layout);
  s.mode = parse_pool_mode(mode);
  s.stride = stride.value_or(s.kernel);
  // The layer is created before the output size is computed, so a geometry the layer rejects is
  // reported by its own create.
  std::unique_ptr<nn::detail::Pool2dBase> layer = pool_layer(s);
  s.output = pool_output(s);
  // The settings are moved away here, so every field, output included, has to be filled before
  // this call.
  layer::construct<ZPoolingClass>(self, std::move(layer), std::move(s));
  return nb::none();
}

// Properties answer from the settings, with or without the layer.
template <class T>
const PoolSettings& settings_of(nb::handle self) {
  // Returns a reference into the object, not a copy, so a layout changed by pool2d_set_layout
  // shows in the next property read. The layer pointer is not consulted.
  layer::Object<T>& obj = layer::self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  return obj.extra;
}
// Height comes first, the same order pair_arg reads, so a returned pair can be passed back as an
// argument.
nb::object pair_object(const Pair& p) { return nb::make_tuple(uint_object(p.h), uint_object(p.w)); }
template <class T>
nb::object pooling_mode(nb::handle self, Args&) {
  return nb::str(settings_of<T>(self).mode == PoolMode::Max ? "max" : "avg");
}
template <class T>
nb::object pooling_layout(nb::handle self, Args&) {
  return nb::str(layout_name(settings_of<T>(self).layout));
}
template <class T>
nb::object pooling_kernel(nb::handle self, Args&) {
  return pair_object(settings_of<T>(self).kernel);
}
// Reports the resolved stride: when the caller gave none, this is the kernel pair and not None.
template <class T>
nb::object pooling_stride(nb::handle self, Args&) {
  return pair_object(settings_of<T>(self).stride);
}
template <class T>
nb::object pooling_padding(nb::handle self, Args&) {
  return pair_object(settings_of<T>(self).padding);
}
nb::object pooling_channels(nb::handle self, Args&) { return uint_object(settings_of<ZPoolingClass>(self).channels); }
nb::object pooling_input_hw(nb::handle self, Args&) { return pair_object(settings_of<ZPoolingClass>(self).input); }
// Answers the pair pooling_init stored, whereas pool2d_output_shape computes its value on each
// read.
nb::object pooling_output_hw(nb::handle self, Args&) { return pair_object(settings_of<ZPoolingClass>(self).output); }

// Pool2d(mode, channels, height, width, kernel, *, stride=None, padding=None, layout="NCHW").
nb::object pool2d_init(nb::handle self, Args& a) {
  PoolSettings s;
  // The mode is the first argument but is parsed last. An unknown mode name is reported only after
  // all other arguments have converted and the layout has parsed.
  const std::string mode = to_string(a[0], "mode");
  s.channels = to_usize(a[1], "channels");
  s.input.h = to_usize(a[2], "height");
  s.input.w = to_usize(a[3], "width");
  s.kernel = pair_arg(a[4], "kernel");
  const std::optional<Pair> stride = optional_pair_arg(a, 5, "stride");
  const std::optional<Pair> padding = optional_pair_arg(a, 6, "padding");
  const std::string layout = a.given(7) ? to_string(a[7], "layout") : std::string("NCHW");
  // Both defaults are settled before pool_layer reads them: the kernel for a missing stride, a
  // default Pair for a missing padding.
  s.stride = stride.value_or(s.kernel);
  s.padding = padding.value_or(Pair{});
  s.layout = parse_feature_layout(layout);
  s.mode = parse_pool_mode(mode);
  // Unlike pooling_init, this leaves s.output unset; code that needs the output size of a Pool2d
  // has to call pool_output.
  std::unique_ptr<nn::detail::Pool2dBase> layer = pool_layer(s);
  layer::construct<Pool2dClass>(self, std::move(layer), std::move(s));
  return nb::none();
}

// Changes only the settings. PoolGeometry carries no layout, so the pool layer need not be rebuilt
// when the caller's row order changes.
nb::object pool2d_set_layout(nb::handle self, Args& a) {
  layer::Object<Pool2dClass>& obj = layer::self_of<Pool2dClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const std::string text = to_string(a[0], "layout");
  (void)layer::layer_of(obj);
  // Parsing finishes before the assignment, so an unknown name throws and the previous layout
  // stays in force.
  obj.extra.layout = parse_feature_layout(text);
  return nb::none();
}

// The order is channels, height, width for either layout: a Pool2d set to "NHWC" with 3 channels
// and an 8x6 input still answers (3, 8, 6).
nb::object pool2d_input_shape(nb::handle self, Args&) {
  const PoolSettings& s = settings_of<Pool2dClass>(self);
  return nb::make_tuple(uint_object(s.channels), uint_object(s.input.h), uint_object(s.input.w));
}
// Derived from the settings on each read; pooling changes only height and width, so the channel
// count is the input's.
nb::object pool2d_output_shape(nb::handle self, Args&) {
  const PoolSettings& s = settings_of<Pool2dClass>(self);
  const Pair out = pool_output(s);
  return nb::make_tuple(uint_object(s.channels), uint_object(out.h), uint_object(out.w));
}

}  // namespace

const char* layout_name(nn::FeatureLayout layout) { return layout == nn::FeatureLayout::NCHW ? "NCHW" : "NHWC"; }

// Reads a (height, width) tuple. A list or a single integer is refused, since only tuples and
// their subclasses pass the check.
Pair pair_arg(nb::handle value, const char* name) {
  // This check has to come first: the PyTuple_GET_SIZE and PyTuple_GET_ITEM macros below do not
  // verify the type themselves.
  if (!PyTuple_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "PyTuple"));
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  if (n != 2) throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // Braced initialisation evaluates left to right, so a bad height is reported before a bad width.
  // The items are borrowed references and must not be released here.
  return Pair{to_usize(PyTuple_GET_ITEM(value.ptr(), 0), name), to_usize(PyTuple_GET_ITEM(value.ptr(), 1), name)};
}

// Leaves the default to the caller, because it differs by argument: stride falls back to the
// kernel, padding to a default Pair.
std::optional<Pair> optional_pair_arg(const Args& args, size_t i, const char* name) {
  if (!args.present(i)) return std::nullopt;
  return pair_arg(args[i], name);
}

// The shape must describe the rows of t itself, so input and output tensors need different shapes
// when pooling changes the height or width.
tensor::Tensor rows_to_canonical(const tensor::Tensor& t, RowsShape shape, nn::FeatureLayout layout) {
  return unwrap(nn::reorder_feature_rows(t, shape.channels, shape.hw.h, shape.hw.w, layout,
                                         nn::ReorderDirection::ToCanonical));
}
// The inverse of rows_to_canonical for the same shape and layout. The result of the reorder goes
// to wrap_tensor without an unwrap here.
nb::object rows_to_caller(const tensor::Tensor& t, RowsShape shape, nn::FeatureLayout layout) {
  return wrap_tensor(nn::reorder_feature_rows(t, shape.channels, shape.hw.h, shape.hw.w, layout,
                                              nn::ReorderDirection::FromCanonical));
}

// The argument order differs from PoolGeometry: here the input size comes first, there it follows
// the padding.
Pair pool_output(const PoolSettings& s) { return unwrap(nn::pool_output_hw(s.input, s.kernel, s.stride, s.padding)); }

// Case is ignored, so "nhwc" is accepted, but the rest must match exactly. The error quotes the
// upper-cased text.
nn::FeatureLayout parse_feature_layout(const std::string& text) {
  const std::string upper = ascii_case(text, true);
  if (upper == "NCHW") return nn::FeatureLayout::NCHW;
  if (upper == "NHWC") return nn::FeatureLayout::NHWC;
  throw_value_error("unsupported layout '" + upper + "', expected 'NCHW' or 'NHWC'");
}

// "to" and "from" are accepted as short forms; direction_name always gives back the long ones.
nn::ReorderDirection parse_reorder_direction(const std::string& text) {
  const std::string lower = ascii_case(text, false);
  if (lower == "to" || lower == "to_canonical") return nn::ReorderDirection::ToCanonical;
  if (lower == "from" || lower == "from_canonical") return nn::ReorderDirection::FromCanonical;
  throw_value_error("unknown direction '" + lower + "', expected 'to_canonical' or 'from_canonical'");
}

// The parameter order in each signature text fixes the indices its init function reads. For
// FeatureReorder2d, layout is a[3] and direction a[4]; inserting a parameter means renumbering
// both.
void register_layout_classes(nb::handle nn) {
  layer::register_class<FeatureReorder2dClass, reorder_init>(
      nn, "(channels, height, width, *, layout=\"NCHW\", direction=\"to_canonical\")", [](nb::handle c) {
        property<reorder_shape>(c, "shape");
        property<reorder_layout>(c, "layout");
        property<reorder_direction>(c, "direction");
        method<reorder_repr>(c, "__repr__", "($self)");
      });
  // The defaults shown in the text are applied in pooling_init, so the two have to be changed
  // together.
  layer::register_class<ZPoolingClass, pooling_init>(
      nn, "(channels, kernel, input_hw, *, stride=None, padding=..., layout=\"NCHW\", mode=\"max\")",
      [](nb::handle c) {
        method<image_forward<ZPoolingClass>>(c, "forward", "($self, input)");
        method<image_call<ZPoolingClass>>(c, "__call__", "($self, x)");
        method<image_backward<ZPoolingClass>>(c, "backward", "($self, input, grad_output)");
        property<pooling_mode<ZPoolingClass>>(c, "mode");
        property<pooling_layout<ZPoolingClass>>(c, "layout");
        property<pooling_channels>(c, "channels");
        property<pooling_input_hw>(c, "input_hw");
        property<pooling_output_hw>(c, "output_hw");
        property<pooling_kernel<ZPoolingClass>>(c, "kernel");
        property<pooling_stride<ZPoolingClass>>(c, "stride");
        property<pooling_padding<ZPoolingClass>>(c, "padding");
      });
  layer::register_class<Pool2dClass, pool2d_init>(
      nn, "(mode, channels, height, width, kernel, *, stride=None, padding=None, layout=\"NCHW\")",
      [](nb::handle c) {
        method<image_forward<Pool2dClass>>(c, "forward", "($self, input)");
        method<image_call<Pool2dClass>>(c, "__call__", "($self, x)");
        method<image_backward<Pool2dClass>>(c, "backward", "($self, input, grad_output)");
        // Only Pool2d registers a layout setter; in ZPooling the layout is exposed as a property
        // alone.
        method<pool2d_set_layout>(c, "set_layout", "($self, layout)");
        property<pooling_mode<Pool2dClass>>(c, "mode");
        property<pooling_layout<Pool2dClass>>(c, "layout");
        property<pooling_kernel<Pool2dClass>>(c, "kernel");
        property<pooling_stride<Pool2dClass>>(c, "stride");
        property<pooling_padding<Pool2dClass>>(c, "padding");
        property<pool2d_input_shape>(c, "input_shape");
        property<pool2d_output_shape>(c, "output_shape");
      });
}

}  // namespace qn::py
