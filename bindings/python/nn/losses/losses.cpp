// The six loss classes of quenlith.nn: each object wraps one immutable loss
// value and runs its forward and backward on Python tensors.
//
// Every entry checks the owner thread (the panic exception otherwise), borrows
// the object (exclusively for the passes, shared for the getters), borrows both
// tensors shared and hands a TensorError to throw_tensor_error. The trainer's
// epoch methods reach the loss of an object through dispatch_nn_loss.
#include <functional>
#include <optional>
#include <utility>

#include "nn/losses/losses.h"
#include "nn/losses/mse.h"
#include "python/nn/module/layer.h"
#include "python/nn/train/training.h"

namespace qn::py {

namespace {

// Python-side holder of one loss. T is a traits struct below, not the loss type itself, and
// supplies the type, the name and the signature.
template <class T>
struct PyLoss {
  explicit PyLoss(typename T::Loss l) : loss(std::move(l)) {}
  typename T::Loss loss;
  ThreadBound owner;
  BorrowFlag borrow;
};

// First step of the passes and getters: it finds the holder, or raises under the class name, and
// checks the thread before the caller touches the borrow flag.
template <class T>
PyLoss<T>& loss_self(nb::handle self) {
  PyLoss<T>& obj = instance_or_throw<PyLoss<T>>(self, T::kName);
  layer::check_owner(obj.owner, layer::type_path<T>);
  return obj;
}

template <class T>
nb::object loss_forward(nb::handle self, Args& a) {
  PyLoss<T>& obj = loss_self<T>(self);
  // Exclusive although the loss value does not change, so a second pass on the same object cannot
  // overlap this one.
  ExclusiveBorrow borrow(obj.borrow);
  ReadTensor prediction(a[0], "prediction");
  // Both tensors are borrowed shared, so the same tensor object may be passed as prediction and
  // target.
  ReadTensor target(a[1], "target");
  return wrap_tensor(obj.loss.forward(prediction.tensor, target.tensor));
}
// Backs __call__, so loss(prediction, target) behaves exactly like loss.forward(prediction,
// target).
template <class T>
nb::object loss_call(nb::handle self, Args& a) {
  return loss_forward<T>(self, a);
}
template <class T>
nb::object loss_backward(nb::handle self, Args& a) {
  PyLoss<T>& obj = loss_self<T>(self);
  ExclusiveBorrow borrow(obj.borrow);
  ReadTensor prediction(a[0], "prediction");
  ReadTensor target(a[1], "target");
  return wrap_tensor(obj.loss.backward(prediction.tensor, target.tensor));
}

// A getter of one setting: F is the loss's member function returning a float.
template <class T, auto F>
nb::object loss_setting(nb::handle self, Args&) {
  PyLoss<T>& obj = loss_self<T>(self);
  SharedBorrow borrow(obj.borrow);
  // F is a template argument, so each property gets its own function and the member is picked at
  // compile time.
  return float_object((obj.loss.*F)());
}

// The f32 value of argument i, or `fallback` when it was left out.
float f32_or(const Args& a, size_t i, float fallback) { return a.given(i) ? to_f32(a[i], a.name(i)) : fallback; }

// Traits such as these tie a loss type to its Python name and signature. The signature is only
// text to the init function: defaults and argument indices are repeated there and must agree with
// it.
struct MeanSquaredErrorClass {
  using Loss = nn::MeanSquaredError;
  static constexpr const char* kName = "MeanSquaredError";
  static constexpr const char* kSignature = "()";
};
struct CategoricalCrossEntropyClass {
  using Loss = nn::CategoricalCrossEntropy;
  static constexpr const char* kName = "CategoricalCrossEntropy";
  static constexpr const char* kSignature = "(*, epsilon=None)";
};
struct HyperbolicCrossEntropyClass {
  using Loss = nn::HyperbolicCrossEntropy;
  static constexpr const char* kName = "HyperbolicCrossEntropy";
  static constexpr const char* kSignature = "(curvature, *, epsilon=None)";
};
struct FocalLossClass {
  using Loss = nn::FocalLoss;
  static constexpr const char* kName = "FocalLoss";
  static constexpr const char* kSignature = "(alpha=0.25, gamma=2.0, *, epsilon=None)";
};
struct ContrastiveLossClass {
  using Loss = nn::ContrastiveLoss;
  static constexpr const char* kName = "ContrastiveLoss";
  static constexpr const char* kSignature = "(margin=1.0)";
};
struct TripletLossClass {
  using Loss = nn::TripletLoss;
  static constexpr const char* kName = "TripletLoss";
  static constexpr const char* kSignature = "(margin=1.0)";
};

nb::object init_mse(nb::handle self, Args&) {
  construct_in_place<PyLoss<MeanSquaredErrorClass>>(self, nn::MeanSquaredError{});
  return nb::none();
}
nb::object init_categorical(nb::handle self, Args& a) {
  // epsilon is passed on as an optional, so the loss itself settles the value when the caller
  // gives none.
  construct_in_place<PyLoss<CategoricalCrossEntropyClass>>(self, nn::CategoricalCrossEntropy(opt_f32(a, 0)));
  return nb::none();
}
nb::object init_hyperbolic(nb::handle self, Args& a) {
  const float curvature = to_f32(a[0], "curvature");
  const std::optional<float> epsilon = opt_f32(a, 1);
  // The presence of epsilon picks the factory: curvature -1.0 alone goes to with_curvature(-1.0),
  // and with epsilon=0.001 it goes to create(-1.0, 0.001). Either can fail, and unwrap then raises
  // before anything is constructed in self.
  nn::HyperbolicCrossEntropy loss = unwrap(epsilon ? nn::HyperbolicCrossEntropy::create(curvature, *epsilon)
                                                   : nn::HyperbolicCrossEntropy::with_curvature(curvature));
  construct_in_place<PyLoss<HyperbolicCrossEntropyClass>>(self, loss);
  return nb::none();
}
nb::object init_focal(nb::handle self, Args& a) {
  // Each default applies on its own: FocalLoss(gamma=3.0) leaves index 0 absent, so alpha is 0.25
  // while gamma is 3.0.
  const float alpha = f32_or(a, 0, 0.25f);
  const float gamma = f32_or(a, 1, 2.0f);
  const std::optional<float> epsilon = opt_f32(a, 2);
  nn::FocalLoss loss(alpha, gamma);
  // Without an epsilon the loss keeps the one its constructor set.
  if (epsilon) loss = loss.with_epsilon(*epsilon);
  construct_in_place<PyLoss<FocalLossClass>>(self, loss);
  return nb::none();
}
nb::object init_contrastive(nb::handle self, Args& a) {
  // The 1.0f must match margin=1.0 in kSignature; init_triplet follows the same rule.
  construct_in_place<PyLoss<ContrastiveLossClass>>(self, nn::ContrastiveLoss(f32_or(a, 0, 1.0f)));
  return nb::none();
}
nb::object init_triplet(nb::handle self, Args& a) {
  construct_in_place<PyLoss<TripletLossClass>>(self, nn::TripletLoss(f32_or(a, 0, 1.0f)));
  return nb::none();
}

// Creates class T once (constructor Init, the passes, then `getters`) and adds it to `nn`.
template <class T, auto Init, class Getters>
void register_loss(nb::handle nn, Getters&& getters) {
  // A static in a function template exists once per instantiation, so each loss class has its own
  // spec, and it lives until the program ends.
  static const ClassSpec spec{T::kName, "quenlith.nn", T::kSignature};
  nb::handle cls = class_once<PyLoss<T>>(
      spec,
      [&](nb::handle c) {
        method<loss_forward<T>>(c, "forward", "($self, prediction, target)");
        method<loss_backward<T>>(c, "backward", "($self, prediction, target)");
        method<loss_call<T>>(c, "__call__", "($self, prediction, target)");
        // Runs after the common methods, inside the creation callback, so the getters are added
        // when the class is created and not on a repeated registration.
        getters(c);
      },
      init_slot<Init>(T::kSignature), /*is_final=*/true);
  add(nn, T::kName, cls);
}

// One arm of dispatch_nn_loss: false when `obj` is no T.
template <class T>
bool run_with_loss(nb::handle obj, const std::function<void(const nn::Loss&)>& op) {
  nb::handle type = nb::type<PyLoss<T>>();
  // The type handle is invalid until the class is registered; testing that first keeps a null type
  // away from PyObject_TypeCheck. A mismatch returns false without raising, so the next arm can
  // try.
  if (!type.is_valid() || !PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) return false;
  // From here on the type matches, so a failure, such as the wrong thread, raises and ends the
  // dispatch instead of moving on to the next arm.
  PyLoss<T>& loss = instance_or_throw<PyLoss<T>>(obj, T::kName);
  layer::check_owner(loss.owner, layer::type_path<T>);
  ArgumentBorrow borrow(loss.borrow, ModuleBorrow::Exclusive);
  // op runs under the exclusive borrow, so it must not call back into this loss object's passes or
  // getters, nor keep the reference after it returns.
  op(loss.loss);
  return true;
}

}  // namespace

void dispatch_nn_loss(nb::handle obj, const std::function<void(const nn::Loss&)>& op) {
  // The || chain stops at the first arm that returns true, so op runs at most once. A new loss
  // class needs an arm here, a place in the message below and a register_loss call.
  if (run_with_loss<MeanSquaredErrorClass>(obj, op) || run_with_loss<CategoricalCrossEntropyClass>(obj, op) ||
      run_with_loss<HyperbolicCrossEntropyClass>(obj, op) || run_with_loss<FocalLossClass>(obj, op) ||
      run_with_loss<ContrastiveLossClass>(obj, op) || run_with_loss<TripletLossClass>(obj, op))
    return;
  throw_type_error(
      "loss must be a quenlith.nn loss (supported: MeanSquaredError, CategoricalCrossEntropy, "
      "HyperbolicCrossEntropy, FocalLoss, ContrastiveLoss, TripletLoss)");
}

void register_loss_classes(nb::handle nn) {
  using CCE = CategoricalCrossEntropyClass;
  using HCE = HyperbolicCrossEntropyClass;
  // The mean squared error has no settings, so its getter callback is empty.
  register_loss<MeanSquaredErrorClass, init_mse>(nn, [](nb::handle) {});
  register_loss<CCE, init_categorical>(
      nn, [](nb::handle c) { property<loss_setting<CCE, &nn::CategoricalCrossEntropy::epsilon>>(c, "epsilon"); });
  register_loss<HCE, init_hyperbolic>(nn, [](nb::handle c) {
    property<loss_setting<HCE, &nn::HyperbolicCrossEntropy::curvature>>(c, "curvature");
    property<loss_setting<HCE, &nn::HyperbolicCrossEntropy::epsilon>>(c, "epsilon");
  });
  // epsilon is accepted by the constructor but gets no property here, unlike in the two
  // cross-entropy classes.
  register_loss<FocalLossClass, init_focal>(nn, [](nb::handle c) {
    property<loss_setting<FocalLossClass, &nn::FocalLoss::alpha>>(c, "alpha");
    property<loss_setting<FocalLossClass, &nn::FocalLoss::gamma>>(c, "gamma");
  });
  register_loss<ContrastiveLossClass, init_contrastive>(nn, [](nb::handle c) {
    property<loss_setting<ContrastiveLossClass, &nn::ContrastiveLoss::margin>>(c, "margin");
  });
  register_loss<TripletLossClass, init_triplet>(
      nn, [](nb::handle c) { property<loss_setting<TripletLossClass, &nn::TripletLoss::margin>>(c, "margin"); });
}

}  // namespace qn::py
