// The layout layer classes of quenlith.nn: FeatureReorder2d, and the parsers
// of layout and direction texts.
#include <string>

#include "nn/structural.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

std::string ascii_case(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const char* layout_name(nn::FeatureLayout layout) { return layout == nn::FeatureLayout::NCHW ? "NCHW" : "NHWC"; }
const char* direction_name(nn::ReorderDirection d) {
  return d == nn::ReorderDirection::ToCanonical ? "to_canonical" : "from_canonical";
}

struct FeatureReorder2dClass {
  using Layer = nn::FeatureReorder2d;
  static constexpr const char* kName = "FeatureReorder2d";
  static constexpr const char* kTypePath = "quenlith::nn::PyFeatureReorder2d";
  static constexpr unsigned kOps = layer::kPasses;
};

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
  const nn::FeatureReorder2d* l = obj.holder.layer();
  if (!l) return nb::str("FeatureReorder2d(moved)");
  const std::string text = "FeatureReorder2d(shape=(" + std::to_string(l->channels()) + ", " +
                           std::to_string(l->height()) + ", " + std::to_string(l->width()) + "), layout='" +
                           layout_name(l->layout()) + "', direction='" + direction_name(l->direction()) + "')";
  return nb::str(text.c_str());
}

}  // namespace

nn::FeatureLayout parse_feature_layout(const std::string& text) {
  const std::string upper = ascii_case(text, true);
  if (upper == "NCHW") return nn::FeatureLayout::NCHW;
  if (upper == "NHWC") return nn::FeatureLayout::NHWC;
  throw_value_error("unsupported layout '" + upper + "', expected 'NCHW' or 'NHWC'");
}

nn::ReorderDirection parse_reorder_direction(const std::string& text) {
  const std::string lower = ascii_case(text, false);
  if (lower == "to" || lower == "to_canonical") return nn::ReorderDirection::ToCanonical;
  if (lower == "from" || lower == "from_canonical") return nn::ReorderDirection::FromCanonical;
  throw_value_error("unknown direction '" + lower + "', expected 'to_canonical' or 'from_canonical'");
}

void register_layout_classes(nb::handle nn) {
  layer::register_class<FeatureReorder2dClass, reorder_init>(
      nn, "(channels, height, width, *, layout=\"NCHW\", direction=\"to_canonical\")", [](nb::handle c) {
        property<reorder_shape>(c, "shape");
        property<reorder_layout>(c, "layout");
        property<reorder_direction>(c, "direction");
        method<reorder_repr>(c, "__repr__", "($self)");
      });
}

}  // namespace qn::py
