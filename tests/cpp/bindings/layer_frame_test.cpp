// The layer frame's accessors (take_inner, inner, inner_mut) on objects built
// from Python, with the interpreter embedded and the module linked in: borrow
// conflicts while an accessor holds the layer, and every operation of an
// emptied object.
#include <Python.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bindings/raised.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

// The module's init function is linked into this program. main hands it to the interpreter's table
// of built-in modules, so importing quenlith needs no extension file on disk.
extern "C" PyObject* PyInit_quenlith();

namespace qn::py {
namespace {

using test_support::moved;
using test_support::raised;

// Repeated imports are cheap: after the first one Python returns the module it keeps in
// sys.modules.
nb::object quenlith() { return nb::module_::import_("quenlith"); }
nb::object nn_module() { return quenlith().attr("nn"); }

// The values go in as one flat list of rows * cols numbers. They are all equal, so the tests using
// this helper do not depend on element order.
nb::object tensor(size_t rows, size_t cols, float fill) {
  nb::list values;
  for (size_t i = 0; i < rows * cols; ++i) values.append(nb::float_(fill));
  return quenlith().attr("Tensor")(rows, cols, values);
}

// The guards returned by inner and inner_mut hold a borrow on the Python object until their block
// ends. The calls made inside each block come from the same thread, so a conflict has to raise at
// once; waiting for the guard would never end.
TEST(LayerFrame, AccessorsBorrowTheObject) {
  nb::object rnn = nn_module().attr("VellixRnn")("rnn", 3, 4, 2);
  nb::object x = tensor(2, 6, 0.1f);
  {
    layer::Read<VellixRnnClass> read = layer::inner<VellixRnnClass>(rnn, "module");
    EXPECT_EQ(read.layer.input_dim(), 3u);
    // Shared borrows overlap; an exclusive one is refused.
    EXPECT_EQ(raised([&] { rnn.attr("forward")(x); }), "");
    // A step changes the layer, so it asks for an exclusive borrow and meets the shared one held
    // by read. Asking through inner_mut from C++ gives the same error as the Python method.
    EXPECT_EQ(raised([&] { rnn.attr("apply_step")(0.1); }), "RuntimeError: Already borrowed");
    EXPECT_EQ(raised([&] { (void)layer::inner_mut<VellixRnnClass>(rnn, "module"); }), "RuntimeError: Already borrowed");
  }
  {
    layer::Write<VellixRnnClass> write = layer::inner_mut<VellixRnnClass>(rnn, "module");
    EXPECT_EQ(write.layer.hidden_dim(), 4u);
    // The message follows the borrow being asked for, not just the one held. Under the same
    // exclusive guard, state_dict wants a shared borrow and reports "Already mutably borrowed",
    // while load_state_dict wants an exclusive one and reports "Already borrowed".
    EXPECT_EQ(raised([&] { rnn.attr("state_dict")(); }), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(raised([&] { rnn.attr("load_state_dict")(nb::list()); }), "RuntimeError: Already borrowed");
  }
  // The borrows ended with the guards; the object works again.
  EXPECT_EQ(raised([&] { rnn.attr("load_state_dict")(rnn.attr("state_dict")()); }), "");
  // An object of another layer class is refused by its type, and the message names the argument
  // passed to the accessor, the class found and the class wanted.
  nb::object scaler = nn_module().attr("Scaler")("s", 3);
  EXPECT_EQ(raised([&] { (void)layer::take_inner<VellixRnnClass>(scaler, "module"); }),
            "TypeError: argument 'module': 'Scaler' object cannot be converted to 'VellixRnn'");
}

// take_inner moves the layer out into a unique_ptr and leaves the Python object alive but empty.
// From then on a call with well-formed arguments reports the move, while a badly typed argument is
// still reported first.
TEST(LayerFrame, AMovedRecurrentLayerRefusesEveryOperationAfterItsArguments) {
  nb::object rnn = nn_module().attr("VellixRnn")("rnn", 3, 4, 2);
  // The input has 6 columns because each row holds 2 steps of 3 inputs; the gradient has 4, the
  // hidden size. With matching shapes, the refusals below can only come from the missing layer.
  nb::object x = tensor(2, 6, 0.1f);
  nb::object g = tensor(2, 4, 1.0f);
  std::unique_ptr<nn::VellixRnn> taken = layer::take_inner<VellixRnnClass>(rnn, "module");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->steps(), 2u);
  // The layer lives on outside the object.
  auto out = taken->forward(*tensor::Tensor::zeros(2, 6));
  ASSERT_TRUE(out.has_value());
  // Two rows in give two rows out, each as wide as the hidden size of 4.
  EXPECT_EQ(out->shape(), (tensor::Shape{2, 4}));
  const std::string gone = moved("VellixRnn");
  // The list mixes Python methods with the C++ accessors. A second take_inner must raise the same
  // error as the methods do, not hand back a null pointer.
  const std::function<void()> calls[] = {
      [&] { rnn.attr("forward")(x); },
      [&] { rnn(x); },
      [&] { rnn.attr("backward")(x, g); },
      [&] { rnn.attr("attach_hypergrad")(-1.0, 0.1); },
      [&] { rnn.attr("attach_realgrad")(0.1); },
      [&] { rnn.attr("zero_accumulators")(); },
      [&] { rnn.attr("apply_step")(0.1); },
      [&] { rnn.attr("state_dict")(); },
      [&] { rnn.attr("load_state_dict")(nb::list()); },
      [&] { (void)layer::take_inner<VellixRnnClass>(rnn, "module"); },
      [&] { (void)layer::inner<VellixRnnClass>(rnn, "module"); },
  };
  for (const auto& call : calls) EXPECT_EQ(raised(call), gone);
  // Argument errors come first.
  EXPECT_EQ(raised([&] { rnn.attr("forward")(3); }),
            "TypeError: argument 'input': 'int' object cannot be converted to 'Tensor'");
  // A Python str is itself a sequence, so it needs its own refusal; otherwise "ab" could pass as a
  // list of two entries.
  EXPECT_EQ(raised([&] { rnn.attr("load_state_dict")("ab"); }),
            "TypeError: argument 'state': Can't extract `str` to `Vec`");
  EXPECT_EQ(raised([&] { rnn.attr("apply_step")(nb::none()); }),
            "TypeError: argument 'fallback_lr': must be real number, not NoneType");
}

// These classes add methods and attributes of their own to the common set, and each of those must
// check for the missing layer too. Where an argument rule can be judged without the layer, its
// error wins over the moved error.
TEST(LayerFrame, MovedLayersWithOwnMethods) {
  nb::object nn = nn_module();
  nb::object act = nn.attr("NonLiner")("act", 3);
  (void)layer::take_inner<NonLinerClass>(act, "module");
  // Assigning to an nb::object is what performs the read: attr() alone only builds a lazy
  // accessor, and the getter would not run.
  for (const char* name : {"activation", "gain", "slope", "bias", "curvature", "z_scale", "retention", "psi_drift",
                           "last_hyperbolic_radius"})
    EXPECT_EQ(raised([&] { nb::object v = act.attr(name); }), moved("NonLiner")) << name;
  EXPECT_EQ(raised([&] { act.attr("gradients")(); }), moved("NonLiner"));
  EXPECT_EQ(raised([&] { act.attr("reset_metrics")(); }), moved("NonLiner"));
  EXPECT_EQ(raised([&] { act.attr("configure_geometry")(); }), moved("NonLiner"));
  // A curvature of -1.0 passes the argument rules, so the call gets as far as the missing layer;
  // 0.0 below does not.
  EXPECT_EQ(raised([&] { act.attr("configure_geometry")(nb::arg("curvature") = -1.0); }),
            moved("NonLiner"));
  // The rules that need no layer come first.
  EXPECT_EQ(raised([&] { act.attr("configure_geometry")(nb::arg("curvature") = 0.0); }),
            "ValueError: curvature must be non-zero for non-Euclidean geometry");
  // z_scale given without curvature is refused from the arguments alone, so the emptied object
  // still reports the ValueError.
  EXPECT_EQ(raised([&] { act.attr("configure_geometry")(nb::arg("z_scale") = 2.0); }),
            "ValueError: z_scale requires curvature");

  nb::object gate = nn.attr("WaveGate")("g", 4, -1.0, 0.5);
  (void)layer::take_inner<WaveGateClass>(gate, "module");
  EXPECT_EQ(raised([&] { gate.attr("infuse_text")(5); }),
            "TypeError: argument 'text': 'int' object cannot be converted to 'PyString'");
  // A str passes the type check that stopped 5 above, so this call reaches the empty holder.
  EXPECT_EQ(raised([&] { gate.attr("infuse_text")("ab"); }), moved("WaveGate"));

  nb::object scaler = nn.attr("Scaler")("s", 3);
  (void)layer::take_inner<ScalerClass>(scaler, "module");
  EXPECT_EQ(raised([&] { scaler.attr("calibrate")("x", 0.1); }),
            "TypeError: argument 'samples': 'str' object cannot be converted to 'Tensor'");
  // With a real tensor as samples the same call gets past its arguments and reports the move.
  EXPECT_EQ(raised([&] { scaler.attr("calibrate")(tensor(2, 3, 1.0f), 0.1); }), moved("Scaler"));
  for (const char* name : {"gradient", "psi_probe", "psi_components", "zero_accumulators"})
    EXPECT_EQ(raised([&] { scaler.attr(name)(); }), moved("Scaler")) << name;
  EXPECT_EQ(raised([&] { scaler.attr("attach_hypergrad_with_topos")(-1.0, 0.1); }), moved("Scaler"));
  // Attribute getters go through the same check as methods, and again the assignment triggers the
  // read.
  EXPECT_EQ(raised([&] { nb::object v = scaler.attr("gain"); }), moved("Scaler"));
  EXPECT_EQ(raised([&] { nb::object v = scaler.attr("baseline"); }), moved("Scaler"));

  nb::object rnn = nn.attr("WaveRnn")("r", 2, 3, 3, -1.0, 0.5);
  (void)layer::take_inner<WaveRnnClass>(rnn, "module");
  // The order of these two checks does not matter: a refused call leaves the holder empty, so each
  // expectation stands alone.
  EXPECT_EQ(raised([&] { rnn.attr("infuse_text")("ab"); }), moved("WaveRnn"));
  EXPECT_EQ(raised([&] { rnn.attr("infuse_text")(1.0); }),
            "TypeError: argument 'text': 'float' object cannot be converted to 'PyString'");

  nb::object block = nn.attr("ZSpaceCoherenceWaveBlock")(4, 4, 2, -1.0, 1.0);
  (void)layer::take_inner<ZSpaceCoherenceWaveBlockClass>(block, "module");
  // Even the sizes given to the constructor are read from the layer, not from a copy in the Python
  // object, so they are gone after the move.
  for (const char* name : {"dim", "steps", "memory"})
    EXPECT_EQ(raised([&] { nb::object v = block.attr(name); }), moved("ZSpaceCoherenceWaveBlock")) << name;
  EXPECT_EQ(raised([&] { block.attr("state_dict")(); }), moved("ZSpaceCoherenceWaveBlock"));
  EXPECT_EQ(raised([&] { block.attr("infuse_text")("ab"); }), moved("ZSpaceCoherenceWaveBlock"));
}

TEST(LayerFrame, AMovedLinearRefusesEveryOperationAfterItsArguments) {
  nb::object fc = nn_module().attr("Linear")(3, 2, "fc");
  nb::object x = tensor(2, 3, 0.5f);
  nb::object g = tensor(2, 2, 1.0f);
  // The state is read before the move, because state_dict raises afterwards. It gives the load
  // calls below a genuine argument, so that only the missing layer can stop them.
  nb::object state = fc.attr("state_dict")();
  std::unique_ptr<nn::Linear> taken = layer::take_inner<LinearClass>(fc, "module");
  ASSERT_TRUE(taken);
  // The parameter name is built from the layer's name, "fc", and stays with the layer when it
  // leaves its object.
  EXPECT_EQ(taken->weight().name(), "fc::weight");
  ASSERT_TRUE(taken->forward(*tensor::Tensor::zeros(2, 3)).has_value());
  const std::string gone = moved("Linear");
  // Mapping the bias key to itself keeps the map well formed without renaming anything.
  nb::dict key_map;
  key_map["fc::bias"] = "fc::bias";
  // Passing None for topos counts as leaving it out, so that call must reach the holder as the
  // plain one does. Contrast the checked loads given a string, a number or None as state: they
  // report the move and not a type error.
  const std::function<void()> calls[] = {
      [&] { fc.attr("forward")(x); },
      [&] { fc(x); },
      [&] { fc.attr("backward")(x, g); },
      [&] { fc.attr("attach_hypergrad")(-1.0, 0.1); },
      [&] { fc.attr("attach_hypergrad")(-1.0, 0.1, nb::arg("topos") = nb::none()); },
      [&] { fc.attr("attach_realgrad")(0.1); },
      [&] { fc.attr("zero_accumulators")(); },
      [&] { fc.attr("apply_step")(0.1); },
      [&] { fc.attr("state_dict")(); },
      [&] { fc.attr("load_state_dict")(state); },
      [&] { fc.attr("load_state_dict_checked")(state); },
      // The checked loads look at nothing before the holder.
      [&] { fc.attr("load_state_dict_checked")("not a state"); },
      [&] { fc.attr("state_dict_compatibility_with_key_map")(state, key_map); },
      [&] { fc.attr("state_dict_compatibility_with_key_map")(3, 4); },
      [&] { fc.attr("load_state_dict_subset_mapped_checked")(state, key_map); },
      [&] { fc.attr("load_state_dict_subset_mapped_checked")(nb::none(), "map"); },
      [&] { (void)layer::take_inner<LinearClass>(fc, "module"); },
      [&] { (void)layer::inner<LinearClass>(fc, "module"); },
      [&] { (void)layer::inner_mut<LinearClass>(fc, "module"); },
  };
  for (const auto& call : calls) EXPECT_EQ(raised(call), gone);
  // Argument errors come first.
  EXPECT_EQ(raised([&] { fc.attr("load_state_dict")(nb::dict()); }),
            "TypeError: argument 'state': 'dict' object cannot be converted to 'Sequence'");
  // The first argument is a valid tensor, so the error has to name the second one, grad_output.
  EXPECT_EQ(raised([&] { fc.attr("backward")(x, 1); }),
            "TypeError: argument 'grad_output': 'int' object cannot be converted to 'Tensor'");
  EXPECT_EQ(raised([&] { fc.attr("attach_hypergrad")(-1.0, 0.1, nb::arg("topos") = 3); }),
            "TypeError: argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'");
  EXPECT_EQ(raised([&] { fc.attr("attach_realgrad")("a"); }),
            "TypeError: argument 'learning_rate': must be real number, not str");
}

// Dropout has switches and a random stream besides its passes. The test checks that the stream
// moves out with the layer, and that the emptied object refuses the switches and attributes as
// well as the passes.
TEST(LayerFrame, AMovedDropoutRefusesItsPassesSwitchesAndAttributes) {
  nb::object drop = nn_module().attr("Dropout")(0.5, nb::arg("seed") = 3);
  nb::object x = tensor(2, 3, 1.0f);
  std::unique_ptr<nn::Dropout> taken = layer::take_inner<DropoutClass>(drop, "module");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->probability(), 0.5f);
  // The layer keeps its stream: the mask of a twin with the same seed.
  nb::object twin = nn_module().attr("Dropout")(0.5, nb::arg("seed") = 3);
  // An input of ones makes the mask visible in the output. Both layers must be on their first
  // pass: an earlier forward on either one could advance its stream and make the masks differ.
  auto out = taken->forward(*tensor::Tensor::from_vec(2, 3, std::vector<float>(6, 1.0f)));
  ASSERT_TRUE(out.has_value());
  // The C++ result is wrapped as a Python tensor so that both sides become nested lists, which
  // Python's == compares element by element.
  EXPECT_TRUE(nb::cast<bool>(twin(x).attr("tolist")().equal(wrap_tensor(*out).attr("tolist")())));
  const std::string gone = moved("Dropout");
  const std::function<void()> calls[] = {
      [&] { drop.attr("forward")(x); },
      [&] { drop(x); },
      [&] { drop.attr("backward")(x, x); },
      [&] { drop.attr("set_training")(true); },
      [&] { drop.attr("train")(); },
      [&] { drop.attr("eval")(); },
      [&] { nb::object v = drop.attr("training"); },
      [&] { nb::object v = drop.attr("probability"); },
      [&] { (void)layer::take_inner<DropoutClass>(drop, "module"); },
      [&] { (void)layer::inner<DropoutClass>(drop, "module"); },
  };
  for (const auto& call : calls) EXPECT_EQ(raised(call), gone);
  // None is not taken as false: the switch accepts a real bool only, and says so before it looks
  // for the layer.
  EXPECT_EQ(raised([&] { drop.attr("set_training")(nb::none()); }),
            "TypeError: argument 'training': 'NoneType' object cannot be converted to 'PyBool'");
  EXPECT_EQ(raised([&] { drop.attr("forward")(1.5); }),
            "TypeError: argument 'input': 'float' object cannot be converted to 'Tensor'");
  // Gelu and Relu have no layer slot; the Linear accessors refuse other classes.
  EXPECT_EQ(raised([&] { (void)layer::take_inner<LinearClass>(nn_module().attr("Relu")(), "module"); }),
            "TypeError: argument 'module': 'Relu' object cannot be converted to 'Linear'");
}

// Layers without parameters behave differently after a move: their passes and layer attributes are
// refused, but state_dict and load_state_dict still work, because there is no state to fetch from
// the layer.
TEST(LayerFrame, MovedParameterFreeLayersKeepTheirEmptyState) {
  nb::object nn = nn_module();
  nb::object quen = quenlith();
  nb::object topos = quen.attr("OpenCartesianTopos")(-1.0, 1e-6, 10.0, 8, 4096);
  nb::object encoder = quen.attr("LanguageWaveEncoder")(-1.0, 0.5);
  struct Case {
    nb::object object;
    const char* name;
    // The class is a template argument of take_inner, so each case wraps its own instantiation in
    // a function; the loop can then treat the cases alike.
    std::function<void(nb::handle)> take;
    std::vector<const char*> needs_layer;  // methods and attributes that read the layer
  };
  std::vector<Case> cases;
  // An entry ending in "()" is a method to call, and one without it is an attribute to read.
  cases.push_back({nn.attr("ZSpaceSoftmax")(-1.0, 1.0), "ZSpaceSoftmax",
                   [](nb::handle o) { (void)layer::take_inner<ZSpaceSoftmaxClass>(o, "module"); },
                   {"reset_metrics()", "last_entropies()", "last_temperatures()"}});
  cases.push_back({nn.attr("ZSpaceProjector")(topos, encoder), "ZSpaceProjector",
                   [](nb::handle o) { (void)layer::take_inner<ZSpaceProjectorClass>(o, "module"); },
                   {"strength", "curvature"}});
  cases.push_back({nn.attr("ZSpaceCoherenceScan")(2, 4, 2, -1.0, 1.0), "ZSpaceCoherenceScan",
                   [](nb::handle o) { (void)layer::take_inner<ZSpaceCoherenceScanClass>(o, "module"); },
                   {"dim", "steps", "memory", "curvature", "temperature"}});
  for (Case& c : cases) {
    c.take(c.object);
    // One tensor serves all the cases: with the layer gone there is nothing left to check its
    // shape, so only its type counts.
    nb::object x = tensor(1, 8, 0.5f);
    EXPECT_EQ(raised([&] { c.object.attr("forward")(x); }), moved(c.name));
    EXPECT_EQ(raised([&] { c.object(x); }), moved(c.name));
    EXPECT_EQ(raised([&] { c.object.attr("backward")(x, x); }), moved(c.name));
    for (const char* entry : c.needs_layer) {
      std::string name(entry);
      // "reset_metrics()" loses its last two characters and is called after the lookup; "strength"
      // is looked up as it stands.
      const bool call = name.ends_with("()");
      if (call) name.resize(name.size() - 2);
      EXPECT_EQ(raised([&] {
                  nb::object v = c.object.attr(name.c_str());
                  if (call) v();
                }),
                moved(c.name))
          << c.name << "." << entry;
    }
    // The state operations never look at the holder.
    nb::object state = c.object.attr("state_dict")();
    EXPECT_TRUE(nb::isinstance<nb::list>(state) && nb::len(state) == 0) << c.name;
    EXPECT_TRUE(c.object.attr("load_state_dict")(nb::list()).is_none()) << c.name;
    // Not needing the layer does not mean ignoring the argument: its type is still checked. The
    // name in the message is _state here, where the layers with parameters say state.
    EXPECT_EQ(raised([&] { c.object.attr("load_state_dict")("ab"); }),
              "TypeError: argument '_state': Can't extract `str` to `Vec`")
        << c.name;
  }
}

}  // namespace
}  // namespace qn::py

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The module has to be registered before the interpreter starts, since the table of built-in
  // modules is read during initialization. Exit code 2 sets this failure apart from failed tests,
  // for which RUN_ALL_TESTS returns 1.
  if (PyImport_AppendInittab("quenlith", PyInit_quenlith) != 0) return 2;
  // The argument 0 keeps Python from installing its signal handlers, so signals such as Ctrl-C act
  // on the test program as usual.
  Py_InitializeEx(0);
  const int result = RUN_ALL_TESTS();
  // The interpreter is left to the process exit: the module's objects were
  // made for its lifetime.
  return result;
}
