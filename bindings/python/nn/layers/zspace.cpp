// The Z-space layer classes of quenlith.nn: the parameter-free
// ZSpaceProjector, ZSpaceSoftmax and ZSpaceCoherenceScan, whose state is
// always empty (the state operations never look at the holder), and the
// coherence wave block, which has parameters but no tape or step methods.
#include <optional>
#include <string>
#include <vector>

#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"
#include "python/pure/objects.h"

namespace qn::py {

namespace {

// ---- ZSpaceProjector --------------------------------------------------------

nb::object projector_init(nb::handle self, Args& a) {
  const pure::OpenCartesianTopos& topos = topos_arg(a[0], "topos");
  const pure::LanguageWaveEncoder& encoder = wave_encoder_arg(a[1], "encoder");
  // Argument indices skip the bare * of the signature: topos is 0, encoder 1 and strength 2. The
  // 1.0f repeats the default in the signature text, and the two must change together.
  const float strength = a.given(2) ? to_f32(a[2], "strength") : 1.0f;
  layer::construct<ZSpaceProjectorClass>(self, unwrap(nn::ZSpaceProjector::create(topos, encoder, strength)));
  return nb::none();
}

// The projector has no curvature read of its own here; the value comes from the topos it holds.
nb::object projector_curvature(nb::handle self, Args&) {
  layer::Read<ZSpaceProjectorClass> r(layer::self_of<ZSpaceProjectorClass>(self));
  return float_object(r.layer.topos().curvature());
}

// ---- ZSpaceSoftmax ----------------------------------------------------------

nb::object softmax_init(nb::handle self, Args& a) {
  const float curvature = to_f32(a[0], "curvature");
  const float temperature = to_f32(a[1], "temperature");
  // Settings the caller leaves out keep the values of ZSpaceSoftmaxOptions. The signature text
  // shows 1e-4 and 0.5 for tolerance and gain, so a change to the struct's defaults needs the same
  // change there.
  nn::ZSpaceSoftmaxOptions options;
  options.entropy_target = opt_f32(a, 2);
  if (a.given(3)) options.entropy_tolerance = to_f32(a[3], "entropy_tolerance");
  if (a.given(4)) options.entropy_gain = to_f32(a[4], "entropy_gain");
  options.min_temperature = opt_f32(a, 5);
  options.max_temperature = opt_f32(a, 6);
  // The result is kept instead of unwrapped at once, because its error kind decides which Python
  // exception is raised.
  auto built = nn::ZSpaceSoftmax::create(curvature, temperature, options);
  // A bound given without its partner is an argument error of the call.
  if (!built && built.error().kind() == tensor::TensorError::Kind::Generic) throw_value_error(built.error().message());
  // Errors of the other kinds are raised by unwrap. The object is constructed only after that, so
  // a failed create leaves self without a layer.
  layer::construct<ZSpaceSoftmaxClass>(self, unwrap(std::move(built)));
  return nb::none();
}

nb::object softmax_reset_metrics(nb::handle self, Args&) {
  layer::Object<ZSpaceSoftmaxClass>& obj = layer::self_of<ZSpaceSoftmaxClass>(self);
  // Resetting changes the layer, so this needs the exclusive borrow, while the two metric getters
  // below read through layer::Read.
  ExclusiveBorrow borrow(obj.holder.borrow());
  // layer_of makes the moved check, so the reset is refused once a container has taken the layer.
  layer::layer_of(obj).reset_metrics();
  return nb::none();
}
nb::object softmax_entropies(nb::handle self, Args&) {
  layer::Read<ZSpaceSoftmaxClass> r(layer::self_of<ZSpaceSoftmaxClass>(self));
  return float_list(r.layer.last_entropies());
}
nb::object softmax_temperatures(nb::handle self, Args&) {
  layer::Read<ZSpaceSoftmaxClass> r(layer::self_of<ZSpaceSoftmaxClass>(self));
  return float_list(r.layer.last_temperatures());
}

// ---- ZSpaceCoherenceScan ----------------------------------------------------

nb::object scan_init(nb::handle self, Args& a) {
  const size_t dim = to_usize(a[0], "dim");
  const size_t steps = to_usize(a[1], "steps");
  const size_t memory = to_usize(a[2], "memory");
  const float curvature = to_f32(a[3], "curvature");
  const float temperature = to_f32(a[4], "temperature");
  // The arguments reach create in the same order as in the Python signature, unlike in block_init
  // below.
  layer::construct<ZSpaceCoherenceScanClass>(
      self, unwrap(nn::ZSpaceCoherenceScan::create(dim, steps, memory, curvature, temperature)));
  return nb::none();
}

// ---- ZSpaceCoherenceWaveBlock -----------------------------------------------

nb::object block_init(nb::handle self, Args& a) {
  const size_t dim = to_usize(a[0], "dim");
  const size_t steps = to_usize(a[1], "steps");
  const size_t memory = to_usize(a[2], "memory");
  const float curvature = to_f32(a[3], "curvature");
  const float temperature = to_f32(a[4], "temperature");
  // Default of the keyword-only kernel_size; the signature text in register_zspace_classes repeats
  // the 3.
  const size_t kernel_size = a.given(5) ? to_usize(a[5], "kernel_size") : 3;
  // The signature shows dilations=None, so the real default, 1 and 2, is visible only here. A list
  // from the caller replaces both values and does not extend them.
  std::vector<size_t> dilations{1, 2};
  if (a.present(6))
    dilations = to_list_of(a[6], "dilations", [](nb::handle v, const char* n) { return to_usize(v, n); });
  // The order changes here: kernel_size and dilations come last in Python but go before curvature
  // and temperature. A Python call (8, 4, 2, -1.0, 1.0) becomes create(8, 4, 2, 3, {1, 2}, -1.0,
  // 1.0). Both trailing values are floats, so the compiler would not notice if they were swapped.
  layer::construct<ZSpaceCoherenceWaveBlockClass>(
      self, unwrap(nn::ZSpaceCoherenceWaveBlock::create(dim, steps, memory, kernel_size, dilations, curvature,
                                                        temperature)));
  return nb::none();
}

}  // namespace

// Each call pairs a class with its init function and signature text, and the callback adds the
// members special to that class. The parameter order in a signature must match the indices its
// init function reads.
void register_zspace_classes(nb::handle m) {
  using Projector = ZSpaceProjectorClass;
  using Softmax = ZSpaceSoftmaxClass;
  using Scan = ZSpaceCoherenceScanClass;
  layer::register_class<Projector, projector_init>(m, "(topos, encoder, *, strength=1.0)", [](nb::handle cls) {
    // The getter is generated from the member function pointer, so no function has to be written
    // for a plain setting; curvature needs projector_curvature because it sits one object deeper.
    property<layer::get_float<Projector, &nn::ZSpaceProjector::strength>>(cls, "strength");
    property<projector_curvature>(cls, "curvature");
  });
  layer::register_class<Softmax, softmax_init>(
      m,
      "(curvature, temperature, *, entropy_target=None, entropy_tolerance=1e-4, entropy_gain=0.5, "
      "min_temperature=None, max_temperature=None)",
      [](nb::handle cls) {
        // The metrics are registered as methods, so Python code calls last_entropies() with
        // parentheses, unlike the properties of the other classes.
        method<softmax_reset_metrics>(cls, "reset_metrics", "($self)");
        method<softmax_entropies>(cls, "last_entropies", "($self)");
        method<softmax_temperatures>(cls, "last_temperatures", "($self)");
      });
  using Block = ZSpaceCoherenceWaveBlockClass;
  layer::register_class<Scan, scan_init>(m, "(dim, steps, memory, curvature, temperature)", [](nb::handle cls) {
    property<layer::get_size<Scan, &nn::ZSpaceCoherenceScan::dim>>(cls, "dim");
    property<layer::get_size<Scan, &nn::ZSpaceCoherenceScan::steps>>(cls, "steps");
    property<layer::get_size<Scan, &nn::ZSpaceCoherenceScan::memory>>(cls, "memory");
    property<layer::get_float<Scan, &nn::ZSpaceCoherenceScan::curvature>>(cls, "curvature");
    property<layer::get_float<Scan, &nn::ZSpaceCoherenceScan::temperature>>(cls, "temperature");
  });
  layer::register_class<Block, block_init>(
      m, "(dim, steps, memory, curvature, temperature, *, kernel_size=3, dilations=None)", [](nb::handle cls) {
        // This block alone in the file adds infuse_text; its curvature and temperature are
        // constructor arguments without a property, unlike those of the scan.
        method<layer::infuse_text<Block>>(cls, "infuse_text", "($self, text)");
        property<layer::get_size<Block, &nn::ZSpaceCoherenceWaveBlock::dim>>(cls, "dim");
        property<layer::get_size<Block, &nn::ZSpaceCoherenceWaveBlock::steps>>(cls, "steps");
        property<layer::get_size<Block, &nn::ZSpaceCoherenceWaveBlock::memory>>(cls, "memory");
      });
}

}  // namespace qn::py
