"""ZSpaceVae.train_batch against the same SGD step written with numpy, in one
process: a batch of 64 inputs, input size 512, latent size 64.

The numpy step is checked first against ours (same start, one step, parameters
compared through encode/decode of probe vectors). Prints times and
`ratio vae_train_batch <numpy time / quenlith time>` (>= 1: at least numpy's
speed). Our time includes converting the Python batch (a list of lists), as a
caller pays it.
"""
import numpy as np
from _timing import best_times, load_line

import quenlith

D, L, B = 512, 64, 64
RATE, KL = 0.01, 0.001


def fresh(d, l):
    emu = np.zeros((l, d))
    dec = np.zeros((d, l))
    for i in range(min(d, l)):
        emu[i, i] = 1.0
        dec[i, i] = 1.0
    return [emu, np.zeros((l, d)), dec, np.zeros(l), np.full(l, -3.0), np.zeros(d)]


def numpy_train_batch(p, x, lr, kl):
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
    for t, g in zip(p, grads):
        t -= g * lr
    return recon.mean(), klv.mean(), norm


def check_same_step(x, batch):
    vae = quenlith.nn.ZSpaceVae(D, L)
    stats = vae.train_batch(batch, RATE, KL)
    p = fresh(D, L)
    recon, kl, norm = numpy_train_batch(p, x, RATE, KL)
    emu, _, dec, bmu, _, bdec = p
    probe = x[0]
    mu = vae.encode(probe.tolist())[0]
    back = vae.decode(mu)
    want_mu = emu @ probe + bmu
    want_back = dec @ want_mu + bdec
    diff = max(np.max(np.abs(np.array(mu) - want_mu)), np.max(np.abs(np.array(back) - want_back)))
    for ours, theirs in ((stats.recon_loss, recon), (stats.kl_loss, kl), (stats.gradient_l2, norm)):
        if abs(ours - theirs) > 1e-9 * max(1.0, abs(theirs)):
            raise SystemExit(f"numpy step differs: {ours} against {theirs}")
    if diff > 1e-9:
        raise SystemExit(f"numpy step differs in the parameters by {diff}")
    print(f"one step equal to numpy's (largest probe difference {diff:.3g})")


def main():
    x = np.random.default_rng(7).standard_normal((B, D))
    batch = x.tolist()
    check_same_step(x, batch)
    vae = quenlith.nn.ZSpaceVae(D, L)
    params = fresh(D, L)
    best = best_times({
        "quenlith": lambda: vae.train_batch(batch, RATE, KL),
        "numpy": lambda: numpy_train_batch(params, x, RATE, KL),
    })
    print(load_line())
    print(f"train_batch {B} x ({D}, {L})  quenlith {best['quenlith'] * 1e6:.1f} us   numpy {best['numpy'] * 1e6:.1f} us")
    print(f"ratio vae_train_batch {best['numpy'] / best['quenlith']:.3f}")


if __name__ == "__main__":
    main()
