// TensorBiome: bound to its creating thread; absorb, absorb_weighted and clear
// take the biome exclusively, the other members read it.
#include <string>

#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "python/tensor/object.h"

namespace qn::py {
namespace {

using pure::TensorBiome;
using pure_detail::argument_of;
using pure_detail::py_float;
using pure_detail::self_of;

// Wraps a tensor biome as a Python class whose methods all run through with_biome, which checks
// the receiver, then the thread, then takes a borrow, and only then runs the method body. Reading
// members take a shared borrow and changing members an exclusive one, so a change cannot overlap
// another use of the same object. Python code creates a biome from a topos; C++ code hands over a
// finished one through wrap_tensor_biome.
constexpr const char* kBiomeInit = "(topos)";
const ClassSpec kBiomeSpec{"TensorBiome", kPureModule, kBiomeInit};

PyTensorBiome& biome_object(nb::handle s) { return self_of<PyTensorBiome>(s, "TensorBiome"); }
TensorBiome& biome_of(PyTensorBiome& p) { return p.biome.get(pure_thread_exception()); }

// Runs body(biome) under a shared or exclusive borrow of the object.
template <bool Exclusive, class Body>
nb::object with_biome(nb::handle s, Body&& body) {
  // The thread check comes before the borrow, so a call from a foreign thread raises without
  // touching the borrow flag.
  PyTensorBiome& p = biome_object(s);
  TensorBiome& biome = biome_of(p);
  if constexpr (Exclusive) {
    // The guard is a local, so the borrow ends when body returns or throws, after the Python
    // result has been built.
    ExclusiveBorrow borrow(p.borrow);
    return body(biome);
  } else {
    SharedBorrow borrow(p.borrow);
    return body(biome);
  }
}

nb::object biome_init(nb::handle self, Args& a) {
  const pure::OpenCartesianTopos& topos = topos_arg(a[0], "topos");
  // The constructor takes the topos by value, so the new biome does not refer to the Python
  // argument. The thread running this call becomes the owner.
  construct_in_place<PyTensorBiome>(self, topos);
  return nb::none();
}

// The argument's tensor, sharing its storage: the biome saturates a copy.
tensor::Tensor shared_tensor(nb::handle value, const char* name) {
  ReadTensor read(value, name);
  return read.tensor;
}

Py_ssize_t biome_length(PyObject* self) {
  PyObject* n = slot_call([&]() -> PyObject* {
    return with_biome<false>(self, [](TensorBiome& b) { return nb::int_(b.len()); }).release().ptr();
  });
  // A length slot reports failure as -1 with the Python exception left set; a null from slot_call
  // is passed on that way.
  if (!n) return -1;
  const Py_ssize_t out = PyLong_AsSsize_t(n);
  // The pointer was released from its nanobind owner above, so this reference has to be dropped by
  // hand.
  Py_DECREF(n);
  return out;
}

void init_biome(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return wrap_topos(b.topos()); });
  }>(cls, "topos", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return nb::int_(b.len()); });
  }>(cls, "len", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return nb::bool_(b.is_empty()); });
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return py_float(b.total_weight()); });
  }>(cls, "total_weight", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return float_list(b.weights()); });
  }>(cls, "weights", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return with_biome<true>(s, [&](TensorBiome& b) {
      unwrap(b.absorb("py_tensor_biome_absorb", shared_tensor(a[0], "tensor")));
      return nb::none();
    });
  }>(cls, "absorb", "($self, tensor)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return with_biome<true>(s, [&](TensorBiome& b) {
      // Both arguments are converted before the biome is changed, the tensor first, so a bad
      // weight raises with nothing absorbed.
      tensor::Tensor t = shared_tensor(a[0], "tensor");
      const float weight = to_f32(a[1], "weight");
      unwrap(b.absorb_weighted("py_tensor_biome_absorb_weighted", std::move(t), weight));
      return nb::none();
    });
  }>(cls, "absorb_weighted", "($self, tensor, weight)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<true>(s, [](TensorBiome& b) {
      b.clear();
      return nb::none();
    });
  }>(cls, "clear", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_biome<false>(s, [](TensorBiome& b) { return wrap_tensor(b.canopy()); });
  }>(cls, "canopy", "($self)");
}

}  // namespace

nb::handle tensor_biome_class() {
  init_slot<biome_init>(kBiomeInit);
  // len(biome) goes through the mapping length slot and gives the same number as the len method.
  // The zero entry ends the table.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<biome_init>)},
                                      {Py_mp_length, reinterpret_cast<void*>(&biome_length)},
                                      {0, nullptr}};
  return class_once<PyTensorBiome>(kBiomeSpec, init_biome, slots, true);
}

nb::object wrap_tensor_biome(TensorBiome biome) {
  tensor_biome_class();
  // The object needs some biome at construction, so it starts with an empty one on the same topos
  // and the real content is moved in next. The topos must be read before that move.
  nb::object obj = make_instance<PyTensorBiome>(biome.topos());
  biome_of(*nb::inst_ptr<PyTensorBiome>(obj)) = std::move(biome);
  return obj;
}

PyTensorBiome& tensor_biome_arg(nb::handle value, const char* name) {
  return argument_of<PyTensorBiome>(value, name, "TensorBiome");
}

// Shared by the thread-bound classes of the other binding sources, so they all raise the same
// exception type.
PyObject* pure_thread_exception() { return panic_exception_type(); }

void register_tensor_biome_class(nb::handle m) { add(m, "TensorBiome", tensor_biome_class()); }

}  // namespace qn::py
