// The table layer classes of quenlith.nn, Embedding and LoraLinear, with the
// checked and key-mapped state loads they carry (checked_loads.h).
#include <string>
#include <utility>

#include "nn/layers/embedding.h"
#include "nn/layers/lora.h"
#include "python/nn/state/checked_loads.h"
#include "python/nn/module/classes.h"

namespace qn::py {

namespace {

// ---- Embedding -------------------------------------------------------------

nb::object embedding_init(nb::handle self, Args& a) {
  // The registered signature is only (*args, **kwargs), so the accepted argument forms are sorted
  // out by this parser. In its result, first is the vocabulary size and second the embedding
  // width, the order create expects.
  const TwoDimArgs parsed = parse_two_dim_constructor(a, "Embedding", "embedding", "vocab_size", "embed_dim");
  layer::construct<EmbeddingClass>(self, unwrap(nn::Embedding::create(parsed.name, parsed.first, parsed.second)));
  return nb::none();
}

// ---- LoraLinear ------------------------------------------------------------

nb::object lora_init(nb::handle self, Args& a) {
  const size_t input_dim = to_usize(a[0], "input_dim");
  const size_t output_dim = to_usize(a[1], "output_dim");
  const size_t rank = to_usize(a[2], "rank");
  // The fallbacks 1.0 and "lora" repeat the defaults in the registered signature text; change both
  // places together.
  const float alpha = arg_f32(a, 3, 1.0f);
  std::string name = a.given(4) ? to_string(a[4], "name") : std::string("lora");
  layer::construct<LoraLinearClass>(
      self, unwrap(nn::LoraLinear::create(std::move(name), input_dim, output_dim, rank, alpha)));
  return nb::none();
}


// Reads the base entries under a Read guard and turns them into a Python list of the kind
// state_list_arg takes back in load_base_state_dict.
nb::object base_state_dict(nb::handle self, Args&) {
  layer::Read<LoraLinearClass> r(layer::self_of<LoraLinearClass>(self));
  return layer::state_list(r.layer.base_state_dict());
}

// The exclusive borrow spans both the conversion of the argument and the load, because the load
// changes the layer.
nb::object load_base_state_dict(nb::handle self, Args& a) {
  layer::Object<LoraLinearClass>& obj = layer::self_of<LoraLinearClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  // The whole list is converted before the layer is touched, so an entry that fails to convert
  // leaves the weights as they were.
  const nn::StateDict state = layer::state_list_arg(a[0], "state");
  unwrap(layer::layer_of(obj).load_base_state_dict(state));
  return nb::none();
}

}  // namespace

void register_table_classes(nb::handle nn) {
  layer::register_class<EmbeddingClass, embedding_init>(nn, "(*args, **kwargs)", [](nb::handle c) {
    layer::add_checked_loads<EmbeddingClass, true>(c);
  });
  layer::register_class<LoraLinearClass, lora_init>(
      nn, "(input_dim, output_dim, rank, *, alpha=1.0, name=\"lora\")", [](nb::handle c) {
        // These three values are read from the layer through member pointers; no separate settings
        // record has to be kept in step.
        property<layer::get_size<LoraLinearClass, &nn::LoraLinear::rank>>(c, "rank");
        property<layer::get_float<LoraLinearClass, &nn::LoraLinear::alpha>>(c, "alpha");
        property<layer::get_float<LoraLinearClass, &nn::LoraLinear::scale>>(c, "scale");
        method<base_state_dict>(c, "base_state_dict", "($self)");
        method<load_base_state_dict>(c, "load_base_state_dict", "($self, state)");
        layer::add_checked_loads<LoraLinearClass, false>(c);
        // The two base_ methods use the same templates with the flag set to true, while the
        // general loads of this class are added with false.
        method<layer::compatibility_with_key_map<LoraLinearClass, true>>(c, "base_state_dict_compatibility_with_key_map",
                                                                  "($self, checkpoint, key_map)");
        method<layer::load_mapped_checked<LoraLinearClass, true>>(c, "load_base_from_state_dict_mapped",
                                                           "($self, checkpoint, key_map)");
      });
}

}  // namespace qn::py
