// The volumetric layer class of quenlith.nn: ZConv6DA, with the channel-last
// volume order converted around every pass.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"
#include "python/frame/convert.h"
#include "tensor/layout_ops.h"
#include "theory/lattice_math.h"

namespace qn::py {

namespace {

// Takes the text by value so it can be upper-cased in place. Only a to z are shifted, independent
// of the locale: 'n' is 110, and 110 - 97 + 65 gives 78, 'N'. The error therefore quotes the
// upper-cased text.
VolumeLayout parse_volume_layout(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (text == "NCDHW") return VolumeLayout::Ncdhw;
  if (text == "NDHWC") return VolumeLayout::Ndhwc;
  throw_value_error("unsupported layout '" + text + "', expected 'NCDHW' or 'NDHWC'");
}

// Rows between the channel-last order ((z*H + y)*W + x)*C + c and the layer's
// channel-major order c*D*H*W + (z*H + y)*W + x, written straight into the
// result's buffer; the channel-major side is returned as it is (shared storage).
tensor::Tensor reorder_volume_rows(const tensor::Tensor& t, const VolumeShape& s, VolumeLayout layout,
                                   nn::ReorderDirection direction) {
  // For 2 channels on a 1x1x3 grid, cells is 3 and cols is 6.
  const size_t cells = s.depth * s.height * s.width;
  const size_t cols = s.channels * cells;
  // The width is checked before the shortcut below, so a wrong column count is reported for NCDHW
  // as well. Only columns are compared; the 1 in both shapes merely fills the row place.
  if (t.cols() != cols) throw_tensor_error(tensor::TensorError::shape_mismatch({1, t.cols()}, {1, cols}));
  if (layout == VolumeLayout::Ncdhw) return t;
  // Rows are read from row-major storage; any other layout is converted first.
  const tensor::Tensor view = tensor::detail::row_major_view(t);
  // in points into the storage of view, so view must stay alive until the loops end.
  const auto in = view.data();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(in.size());
  const bool to_canonical = direction == nn::ReorderDirection::ToCanonical;
  for (size_t r = 0; r < t.rows(); ++r) {
    const float* src = in.data() + r * cols;
    float* dst = out.data() + r * cols;
    // v is the flattened cell index (z*H + y)*W + x. Both orders walk the cells the same way and
    // differ only in where the channel sits, so one index replaces three loops.
    for (size_t v = 0; v < cells; ++v) {
      for (size_t c = 0; c < s.channels; ++c) {
        // With 2 channels and 3 cells, v = 1 and c = 1 move src[3] to dst[4]; the row a0 b0 a1 b1
        // a2 b2 becomes a0 a1 a2 b0 b1 b2. The other branch swaps the two index formulas and so
        // undoes this exactly.
        if (to_canonical) dst[c * cells + v] = src[v * s.channels + c];
        else dst[v * s.channels + c] = src[c * cells + v];
      }
    }
  }
  return unwrap(tensor::Tensor::from_aligned(t.rows(), cols, std::move(out), tensor::Layout::row_major()));
}

// A tuple of exactly three integers; another length is a ValueError without prefix.
template <class Convert>
auto triple_arg(nb::handle value, const char* name, Convert convert) {
  // Must precede the unchecked PyTuple macros below.
  if (!PyTuple_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "PyTuple"));
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  if (n != 3) throw_value_error("expected tuple of length 3, but got tuple of length " + std::to_string(n));
  using V = decltype(convert(nb::handle(), name));
  // The element type follows the converter, so one function serves the unsigned grid and the
  // signed neighbour offsets. Items convert from left to right, and the first bad one is reported.
  return std::array<V, 3>{convert(PyTuple_GET_ITEM(value.ptr(), 0), name),
                          convert(PyTuple_GET_ITEM(value.ptr(), 1), name),
                          convert(PyTuple_GET_ITEM(value.ptr(), 2), name)};
}

std::vector<nn::NeighborOffset> neighbors_arg(nb::handle value) {
  // A Python str also passes PySequence_Check, so it has to be refused before that test.
  if (PyUnicode_Check(value.ptr())) throw_argument_error("neighbors", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) throw_argument_error("neighbors", conversion_text(value, "Sequence"));
  // A failing __len__ gives -1 with a Python error already set, which throw_pending passes on
  // instead of raising a new one.
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) throw_pending();
  std::vector<nn::NeighborOffset> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which steal takes over and releases after each
    // round. The length was read once, so a sequence that shrinks meanwhile ends in the pending
    // index error.
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw_pending();
    out.push_back(triple_arg(item, "neighbors", [](nb::handle v, const char* nm) { return to_i64(v, nm); }));
  }
  return out;
}

// Builds the layer, then records its settings beside it. The passes need the shapes and layout
// from that record, and the properties answer from it alone.
nb::object conv6da_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t in_channels = to_usize(a[1], "in_channels");
  const size_t out_channels = to_usize(a[2], "out_channels");
  const auto grid = triple_arg(a[3], "grid", [](nb::handle v, const char* nm) { return to_usize(v, nm); });
  Conv6daSettings s;
  s.leech_rank = a.given(4) ? to_usize(a[4], "leech_rank") : 24;
  s.leech_weight = a.given(5) ? to_f64(a[5], "leech_weight") : 1.0;
  const std::string layout = a.given(6) ? to_string(a[6], "layout") : std::string("NCDHW");
  std::optional<std::vector<nn::NeighborOffset>> neighbors;
  // Only an absent argument selects the standard offsets further down. An empty sequence yields an
  // engaged, empty vector, which goes to create as it is.
  if (a.present(7)) neighbors = neighbors_arg(a[7]);
  s.layout = parse_volume_layout(layout);
  // The weight precedes the rank here, the reverse of the Python signature. Both are numbers that
  // convert implicitly, so a swap could go unnoticed.
  nn::ZConv6DA conv = unwrap(nn::ZConv6DA::create(std::move(name), in_channels, out_channels,
                                                  nn::ZConv6DA::Grid{grid[0], grid[1], grid[2]}, s.leech_weight,
                                                  s.leech_rank, neighbors.value_or(nn::standard_neighbor_offsets())));
  // Read back from the layer so that the standard offsets are recorded too when none were given.
  // This must happen before conv is moved below.
  s.offsets = conv.neighbor_offsets();
  s.input = VolumeShape{in_channels, grid[0], grid[1], grid[2]};
  // The layer keeps the grid, so the two shapes differ in channels only.
  s.output = VolumeShape{out_channels, grid[0], grid[1], grid[2]};
  layer::construct<ZConv6DAClass>(self, std::move(conv), std::move(s));
  return nb::none();
}

// Converts to the layer's order with the input shape and back with the output shape. With 2
// channels in, 4 out and a 1x2x3 grid, rows have 12 columns on entry and 24 on return.
nb::object conv6da_forward(nb::handle self, Args& a) {
  layer::Object<ZConv6DAClass>& obj = layer::self_of<ZConv6DAClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  // The name is looked up because __call__ also lands here and names its parameter x instead of
  // input.
  ReadTensor input(a[0], a.name(0));
  const Conv6daSettings& s = obj.extra;
  const tensor::Tensor canonical = reorder_volume_rows(input.tensor, s.input, s.layout, nn::ReorderDirection::ToCanonical);
  const tensor::Tensor out = unwrap(layer::layer_of(obj).forward(canonical));
  return wrap_tensor(reorder_volume_rows(out, s.output, s.layout, nn::ReorderDirection::FromCanonical));
}
nb::object conv6da_call(nb::handle self, Args& a) { return conv6da_forward(self, a); }

// The input and the returned gradient have the input shape, while grad_output has the output
// shape. Mixing them up would fail the column check whenever the channel counts differ.
nb::object conv6da_backward(nb::handle self, Args& a) {
  layer::Object<ZConv6DAClass>& obj = layer::self_of<ZConv6DAClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], "input");
  ReadTensor grad(a[1], "grad_output");
  const Conv6daSettings& s = obj.extra;
  const tensor::Tensor x = reorder_volume_rows(input.tensor, s.input, s.layout, nn::ReorderDirection::ToCanonical);
  const tensor::Tensor g = reorder_volume_rows(grad.tensor, s.output, s.layout, nn::ReorderDirection::ToCanonical);
  const tensor::Tensor dx = unwrap(layer::layer_of(obj).backward(x, g));
  return wrap_tensor(reorder_volume_rows(dx, s.input, s.layout, nn::ReorderDirection::FromCanonical));
}

// Reads only the settings stored at construction and never asks for the layer. The reference
// points into the object, so self must outlive its use.
const Conv6daSettings& settings_of(nb::handle self) {
  layer::Object<ZConv6DAClass>& obj = layer::self_of<ZConv6DAClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  return obj.extra;
}

// Channels come first whatever the layout, so an NDHWC object reports the same tuple as an NCDHW
// one.
nb::object shape4(const VolumeShape& v) {
  return nb::make_tuple(uint_object(v.channels), uint_object(v.depth), uint_object(v.height), uint_object(v.width));
}
nb::object prop_layout(nb::handle self, Args&) { return nb::str(ZConv6DAClass::layout_text(settings_of(self))); }
nb::object prop_grid(nb::handle self, Args&) {
  const VolumeShape& v = settings_of(self).input;
  return nb::make_tuple(uint_object(v.depth), uint_object(v.height), uint_object(v.width));
}
nb::object prop_in_channels(nb::handle self, Args&) { return uint_object(settings_of(self).input.channels); }
nb::object prop_out_channels(nb::handle self, Args&) { return uint_object(settings_of(self).output.channels); }
nb::object prop_neighbor_count(nb::handle self, Args&) { return uint_object(settings_of(self).offsets.size()); }
// A new list is built on each read, so editing it in Python does not affect the layer.
nb::object prop_neighbor_offsets(nb::handle self, Args&) {
  nb::list out = new_list();
  for (const auto& o : settings_of(self).offsets) out.append(nb::make_tuple(o[0], o[1], o[2]));
  return out;
}
nb::object prop_leech_rank(nb::handle self, Args&) { return uint_object(settings_of(self).leech_rank); }
nb::object prop_leech_weight(nb::handle self, Args&) { return float_object(settings_of(self).leech_weight); }
nb::object prop_input_shape(nb::handle self, Args&) { return shape4(settings_of(self).input); }
nb::object prop_output_shape(nb::handle self, Args&) { return shape4(settings_of(self).output); }
nb::object prop_pi_delta(nb::handle self, Args&) {
  (void)settings_of(self);
  // The subtraction is done in double and only the result is narrowed. Floats near pi lie about
  // 2.4e-7 apart, so narrowing first would lose a smaller difference.
  return float_object(static_cast<float>(theory::ramanujan_pi(6) - 3.141592653589793));
}

// The Leech enrichment of one geodesic value with the object's settings.
nb::object leech_enrich(nb::handle self, Args& a) {
  const Conv6daSettings& s = settings_of(self);
  const float geodesic = to_f32(a[0], "geodesic");
  // A rank of 0 counts as 1, which makes this factor 1 instead of wiping out the result.
  const double sqrt_rank = std::sqrt(static_cast<double>(std::max<size_t>(s.leech_rank, 1)));
  // std::max would return a NaN first argument unchanged, so NaN is mapped to 0 beforehand;
  // negative weights also become 0.
  const double weight = std::isnan(s.leech_weight) ? 0.0 : std::max(s.leech_weight, 0.0);
  constexpr double kEpsilon = 2.220446049250313e-16;
  // Written as a negated comparison so that a NaN geodesic takes this exit too, along with zero,
  // negative and tiny values.
  if (!(geodesic > static_cast<float>(kEpsilon))) return float_object(0.0);
  if (!(weight > kEpsilon)) return float_object(0.0);
  constexpr double kLeechDensity = 0.0019295743094039225;  // pi^12 / 12!
  // With weight 1, geodesic 1 and rank 24 this is 0.0019296 * 4.89898, about 0.009453. The product
  // stays in double until the final narrowing.
  const double value = weight * kLeechDensity * static_cast<double>(geodesic) * sqrt_rank * 1.0;
  return float_object(static_cast<float>(value));
}

nb::object pi_boost(nb::handle, Args&) { return float_object(theory::ramanujan_pi(6)); }

}  // namespace

void register_volume_classes(nb::handle nn) {
  // conv6da_init reads by position: grid is a[3], and the keyword arguments follow as 4 to 7 in
  // the order of this text.
  layer::register_class<ZConv6DAClass, conv6da_init>(
      nn,
      "(name, in_channels, out_channels, grid, *, leech_rank=24, leech_weight=1.0, layout=\"NCDHW\", "
      "neighbors=None)",
      [](nb::handle c) {
        method<conv6da_forward>(c, "forward", "($self, input)");
        method<conv6da_call>(c, "__call__", "($self, x)");
        method<conv6da_backward>(c, "backward", "($self, input, grad_output)");
        property<prop_layout>(c, "layout");
        property<prop_grid>(c, "grid");
        property<prop_in_channels>(c, "in_channels");
        property<prop_out_channels>(c, "out_channels");
        property<prop_neighbor_count>(c, "neighbor_count");
        property<prop_neighbor_offsets>(c, "neighbor_offsets");
        property<prop_leech_rank>(c, "leech_rank");
        property<prop_leech_weight>(c, "leech_weight");
        property<prop_input_shape>(c, "input_shape");
        property<prop_output_shape>(c, "output_shape");
        property<prop_pi_delta>(c, "ramanujan_pi_delta");
        method<leech_enrich>(c, "leech_enrich", "($self, geodesic)");
        // Registered as static, so Python can call it on the class without building a layer;
        // pi_boost ignores its handle.
        static_method<pi_boost>(c, "ramanujan_pi_boost", "()");
      });
}

}  // namespace qn::py
