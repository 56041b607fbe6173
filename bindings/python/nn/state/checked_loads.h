// The checked and key-mapped state loads of the layer classes that carry them
// (Linear, Embedding, LoraLinear). Each takes its borrow and checks the holder
// before it looks at its arguments. The state compared is the trainable state
// (`Base` false) or LoraLinear's frozen base tensors (`Base` true).
#pragma once

#include "nn/state/state_dict.h"
#include "python/nn/module/layer.h"
#include "python/nn/state/state_dict.h"

namespace qn::py::layer {

template <class T, bool Base>
nn::StateDict compared_state(const typename T::Layer& layer) {
  if constexpr (Base) return layer.base_state_dict();
  else return unwrap(layer.state_dict());
}

template <class T, bool Base>
void load_compared(typename T::Layer& layer, const nn::StateDict& state) {
  if constexpr (Base) unwrap(layer.load_base_state_dict(state));
  else unwrap(layer.load_state_dict(state));
}

// `Summary` picks the summary dict (Linear, Embedding) or the report dict (LoraLinear).
template <class T, bool Summary>
nb::object load_state_dict_checked(nb::handle self, Args& a) {
  Write<T> w(self_of<T>(self));
  const nn::StateDict expected = compared_state<T, false>(w.layer);
  const nn::StateDict given = state_dict_or_throw(a[0]);
  const nn::StateDictCompatReport report = nn::check_state_dict_compat(expected, given);
  if (report.compatible) load_compared<T, false>(w.layer, given);
  return Summary ? to_summary_dict(report) : to_report_dict(report);
}

template <class T, bool Base>
nb::object compatibility_with_key_map(nb::handle self, Args& a) {
  Read<T> r(self_of<T>(self));
  const nn::StateDict expected = compared_state<T, Base>(r.layer);
  return to_report_dict(check_state_dict_compat_with_key_map(expected, a[0], a[1]).report);
}

template <class T, bool Base>
nb::object load_mapped_checked(nb::handle self, Args& a) {
  Write<T> w(self_of<T>(self));
  const nn::StateDict expected = compared_state<T, Base>(w.layer);
  const nn::StateDictMapping mapping = check_state_dict_compat_with_key_map(expected, a[0], a[1]);
  if (mapping.report.compatible) load_compared<T, Base>(w.layer, mapping.mapped);
  return to_summary_dict(mapping.report);
}

// load_state_dict_checked, state_dict_compatibility_with_key_map and
// load_state_dict_subset_mapped_checked on the trainable state.
template <class T, bool Summary>
void add_checked_loads(nb::handle cls) {
  method<load_state_dict_checked<T, Summary>>(cls, "load_state_dict_checked", "($self, state)");
  method<compatibility_with_key_map<T, false>>(cls, "state_dict_compatibility_with_key_map",
                                               "($self, checkpoint, key_map)");
  method<load_mapped_checked<T, false>>(cls, "load_state_dict_subset_mapped_checked", "($self, checkpoint, key_map)");
}

}  // namespace qn::py::layer
