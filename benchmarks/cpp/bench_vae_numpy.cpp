// ZSpaceVae::train_batch of 64 inputs on a (256, 32) VAE with SGD beside the
// same step written with numpy (batched matrix products) in one process.
// Checks first that both steps give the same parameters, then prints times and
// `ratio vae_train_batch <numpy time / ours>`. Not a test.
//
// usage: bench_vae_numpy   (PYTHONPATH must let it import numpy)
#include <cmath>
#include <cstdio>
#include <vector>

#include "embedded_numpy.h"
#include "nn/vae/zspace_vae.h"

namespace {

// The Python text below repeats these numbers as literals (shape (64, 256), fresh(256, 32), rates
// 0.01 and 0.001), so a change here must be made there too, or the two sides run different steps.
constexpr int kInput = 256, kLatent = 32, kBatch = 64;
constexpr double kRate = 0.01, kKl = 0.001;

// The latent mean is decoded directly, with no random draw, which is what makes the step
// comparable number for number. All gradients are computed before the first parameter moves, and
// `t -= u` writes into the arrays of p, so the caller's list holds the updated parameters
// afterwards.
const char* kNumpyStep = R"(
import numpy as np

def fresh(d, l):
    emu = np.zeros((l, d)); dec = np.zeros((d, l))
    for i in range(min(d, l)):
        emu[i, i] = 1.0; dec[i, i] = 1.0
    return [emu, np.zeros((l, d)), dec, np.zeros(l), np.full(l, -3.0), np.zeros(d)]

def train_batch(p, x, lr, kl):
    emu, elv, dec, bmu, blv, bdec = p
    b, d = x.shape
    w = 1.0 / b
    mu = x @ emu.T + bmu
    lv = x @ elv.T + blv
    r = mu @ dec.T + bdec
    recon = np.mean((x - r) ** 2, axis=1)
    klv = np.sum(-0.5 * (1.0 + lv - mu * mu - np.exp(lv)), axis=1)
    gr = (r - x) * (2.0 / d)
    gmu = gr @ dec + kl * mu
    glv = 0.5 * kl * (np.exp(lv) - 1.0)
    grads = [(gmu.T @ x) * w, (glv.T @ x) * w, (gr.T @ mu) * w, gmu.sum(0) * w, glv.sum(0) * w, gr.sum(0) * w]
    norm = np.sqrt(sum(np.vdot(g, g) for g in grads))
    update = 0.0
    for t, g in zip(p, grads):
        u = g * lr
        t -= u
        update += np.vdot(u, u)
    return recon.mean(), klv.mean(), norm, np.sqrt(update)

x = np.random.default_rng(7).standard_normal((64, 256))
)";

// Copies the array out, so the result outlives the buffer view. Elements are read as double, so
// the array must be float64.
std::vector<double> as_vector(PyObject* array) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) std::abort();
  const auto* p = static_cast<const double*>(view.buf);
  std::vector<double> out(p, p + view.len / sizeof(double));
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using qn::bench::best_seconds;
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  PyObject* main_module = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main_module);
  PyObject* done = PyRun_String(kNumpyStep, Py_file_input, globals, globals);
  if (!done) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(done);
  // Borrowed reference: the namespace of __main__ keeps the array alive until the interpreter
  // ends.
  PyObject* x = PyDict_GetItemString(globals, "x");
  const std::vector<double> flat = as_vector(x);
  std::vector<std::vector<double>> batch(kBatch);
  for (int s = 0; s < kBatch; ++s) batch[s].assign(flat.begin() + s * kInput, flat.begin() + (s + 1) * kInput);

  // Same parameters after one step from the same start (numpy's decoder is
  // row-major, ours column-major).
  auto ours_model = qn::nn::vae::ZSpaceVae::create(kInput, kLatent, 42).value();
  const auto stats = ours_model.train_batch(batch, kRate, kKl).value();
  // PyRun_SimpleString executes in __main__, the same namespace as globals, so it sees train_batch
  // and leaves p where the next lookup finds it.
  if (PyRun_SimpleString("p = fresh(256, 32)\ns = train_batch(p, x, 0.01, 0.001)") != 0) return 1;
  PyObject* params = PyDict_GetItemString(globals, "p");
  // Positions follow the list built by fresh: 0 is the encoder mean weight, 2 the decoder weight.
  const std::vector<double> dec = as_vector(PyList_GetItem(params, 2));
  const std::vector<double> emu = as_vector(PyList_GetItem(params, 0));
  double worst = 0.0;
  const auto& p = ours_model.parameters();
  for (int j = 0; j < kInput; ++j) {
    for (int i = 0; i < kLatent; ++i) {
      // For j = 3, i = 2 the decoder entry is ours[2 * 256 + 3 = 515] against numpy's [3 * 32 + 2
      // = 98]; the encoder has the two index forms swapped.
      worst = std::max(worst, std::fabs(p.decoder[i * kInput + j] - dec[j * kLatent + i]));
      worst = std::max(worst, std::fabs(p.encoder_mu[j * kLatent + i] - emu[i * kInput + j]));
    }
  }
  std::printf("one step: recon %.6f kl %.6f gradient_l2 %.6f; largest parameter difference to numpy %.3g\n",
              stats.recon_loss, stats.kl_loss, stats.gradient_l2, worst);
  // The two sides may add in a different order, so rounding differences are allowed for instead of
  // asking for equal bits.
  if (worst > 1e-9) {
    std::fprintf(stderr, "the two steps disagree\n");
    return 1;
  }

  // Timing starts from a new model, apart from the one used for the check. Neither side is reset
  // between calls: this model and the arrays in `start` both keep training through all rounds.
  auto model = qn::nn::vae::ZSpaceVae::create(kInput, kLatent, 42).value();
  PyObject* step = PyDict_GetItemString(globals, "train_batch");
  PyObject* start = PyRun_String("fresh(256, 32)", Py_eval_input, globals, globals);
  PyObject* lr = PyFloat_FromDouble(kRate);
  PyObject* kl = PyFloat_FromDouble(kKl);
  for (int round = 0; round < qn::bench::rounds(3); ++round) {
    const double ours = best_seconds([&] {
      if (!model.train_batch(batch, kRate, kKl)) std::abort();
    });
    const double peer = best_seconds([&] {
      PyObject* r = PyObject_CallFunctionObjArgs(step, start, x, lr, kl, nullptr);
      if (!r) std::abort();
      Py_DECREF(r);
    });
    std::printf("train_batch 64 x (256, 32)  quenlith %.1f us   numpy %.1f us\n", ours * 1e6, peer * 1e6);
    // Above 1 means numpy took longer: 300 us against 100 us prints 3.000.
    std::printf("ratio vae_train_batch %.3f\n", peer / ours);
  }
  // Only owned references are released, and before the interpreter ends; x, step and params are
  // borrowed from their containers.
  for (PyObject* o : {kl, lr, start, numpy}) Py_XDECREF(o);
  Py_Finalize();
  return 0;
}
