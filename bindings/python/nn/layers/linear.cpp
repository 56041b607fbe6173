// The dense layer classes of quenlith.nn: Linear (three constructor forms, the
// frame operations and the checked loads), the stateless activations Gelu and
// Relu, and Dropout with its seed, mode switches and two read-only attributes.
//
// Gelu and Relu have no take accessor, so their objects never become moved;
// the traits of all four are in classes.h.
#include <optional>
#include <utility>

#include "python/nn/state/checked_loads.h"
#include "python/nn/module/classes.h"

namespace qn::py {

namespace {

// ---- Linear ----------------------------------------------------------------

nb::object linear_init(nb::handle self, Args& a) {
  const TwoDimArgs parsed = parse_two_dim_constructor(a, "Linear", "linear", "input_dim", "output_dim");
  layer::construct<LinearClass>(self, unwrap(nn::Linear::create(parsed.name, parsed.first, parsed.second)));
  return nb::none();
}

// ---- Gelu and Relu ---------------------------------------------------------

template <class T>
nb::object activation_init(nb::handle self, Args&) {
  layer::construct<T>(self, typename T::Layer{});
  return nb::none();
}

// ---- Dropout ---------------------------------------------------------------

nb::object dropout_init(nb::handle self, Args& a) {
  const float probability = to_f32(a[0], "probability");
  const std::optional<uint64_t> seed = opt_u64(a, 1);
  const bool training = arg_bool(a, 2, true);
  nn::Dropout layer = unwrap(nn::Dropout::create(probability, seed));
  if (!training) layer.set_training_flag(false);
  layer::construct<DropoutClass>(self, std::move(layer));
  return nb::none();
}

nb::object dropout_set_training(nb::handle self, Args& a) {
  layer::Object<DropoutClass>& obj = layer::self_of<DropoutClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const bool training = to_bool(a[0], "training");
  layer::layer_of(obj).set_training_flag(training);
  return nb::none();
}

// train keeps the cached mask, eval drops it (the layer's Module switches).
template <bool Training>
nb::object dropout_switch(nb::handle self, Args&) {
  layer::Write<DropoutClass> w(layer::self_of<DropoutClass>(self));
  unwrap(Training ? w.layer.train() : w.layer.eval());
  return nb::none();
}

}  // namespace

void register_linear_class(nb::handle nn) {
  layer::register_class<LinearClass, linear_init>(nn, "(*args, **kwargs)", [](nb::handle c) {
    layer::add_checked_loads<LinearClass, true>(c);
  });
}

void register_activation_layer_classes(nb::handle nn) {
  layer::register_class<ReluClass, activation_init<ReluClass>>(nn, "()");
  layer::register_class<GeluClass, activation_init<GeluClass>>(nn, "()");
}

void register_dropout_class(nb::handle nn) {
  layer::register_class<DropoutClass, dropout_init>(
      nn, "(probability, *, seed=None, training=True)", [](nb::handle c) {
        method<dropout_set_training>(c, "set_training", "($self, training)");
        method<dropout_switch<true>>(c, "train", "($self)");
        method<dropout_switch<false>>(c, "eval", "($self)");
        property<layer::get_bool<DropoutClass, &nn::Dropout::training>>(c, "training");
        property<layer::get_float<DropoutClass, &nn::Dropout::probability>>(c, "probability");
      });
}

}  // namespace qn::py
