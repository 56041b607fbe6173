"""Layer classes of quenlith.nn beside PyTorch in one process: Identity and
LayerNorm forward on 32 x 64, LayerNorm forward plus backward at batch 64
(64 x 1024) against torch.nn.LayerNorm with autograd, BatchNorm1d training-mode
forward on 32 x 64 and 4096 x 1024, NonLiner (tanh) forward plus backward on
256 x 512 against the same gain * tanh(slope * x + bias) with autograd, and state_dict() of Embedding(4096, 4096)
with the throughput of load_state_dict_checked on that table; Linear forward
plus backward against torch.nn.Linear with autograd over a grid of batches
(1, 64, 256, 4096) and widths (64 to 4096), the call cost of Linear on a 1 x 64
input, and Relu()(x) on 1 x 1 against torch.relu.

Prints microseconds per call and `ratio <name> <value>` lines with value =
torch_time / quenlith_time (>= 1 means quenlith is at least as fast). The
Linear outputs and input gradients of both sides are first checked against
float64 products of the same values.
"""

import numpy as np
from _timing import best_times, check_close, load_line, load_torch, sizes

import quenlith
from quenlith import Tensor


def main():
    torch = load_torch()
    if torch is None:
        return
    torch.set_grad_enabled(True)
    rng = np.random.default_rng(3)
    small_np = rng.standard_normal((32, 64), dtype=np.float32)
    big_np = rng.standard_normal((64, 1024), dtype=np.float32)
    grad_np = rng.standard_normal((64, 1024), dtype=np.float32)
    small, big, grad = Tensor(small_np.tolist()), Tensor(big_np.tolist()), Tensor(grad_np.tolist())

    identity = quenlith.nn.Identity()
    norm_small = quenlith.nn.LayerNorm("ln", 64, -1.0, 1e-5)
    norm_big = quenlith.nn.LayerNorm("ln", 1024, -1.0, 1e-5)

    t_identity = torch.nn.Identity()
    t_norm_small = torch.nn.LayerNorm(64, eps=1e-5)
    t_norm_big = torch.nn.LayerNorm(1024, eps=1e-5)
    t_small = torch.from_numpy(small_np)
    t_big = torch.from_numpy(big_np).requires_grad_(True)
    t_grad = torch.from_numpy(grad_np)

    def torch_small_norm():
        with torch.no_grad():
            return t_norm_small(t_small)

    def ours_train():
        norm_big.forward(big)
        norm_big.backward(big, grad)

    def torch_train():
        out = t_norm_big(t_big)
        out.backward(t_grad)

    bn_small_np = rng.standard_normal((32, 64), dtype=np.float32)
    bn_big_np = rng.standard_normal((4096, 1024), dtype=np.float32)
    bn_small, bn_big = Tensor(bn_small_np.tolist()), quenlith.Tensor.from_dlpack(bn_big_np)
    bn_ours_small = quenlith.nn.BatchNorm1d("bn", 64, 0.1, 1e-5)
    bn_ours_big = quenlith.nn.BatchNorm1d("bn", 1024, 0.1, 1e-5)
    bn_torch_small = torch.nn.BatchNorm1d(64, eps=1e-5, momentum=0.1).train()
    bn_torch_big = torch.nn.BatchNorm1d(1024, eps=1e-5, momentum=0.1).train()
    t_bn_small, t_bn_big = torch.from_numpy(bn_small_np), torch.from_numpy(bn_big_np)

    def torch_bn(layer, x):
        with torch.no_grad():
            return layer(x)

    embedding = quenlith.nn.Embedding(4096, 4096)
    t_embedding = torch.nn.Embedding(4096, 4096)

    nl_np = rng.standard_normal((256, 512), dtype=np.float32)
    nl_grad_np = rng.standard_normal((256, 512), dtype=np.float32)
    nl_x, nl_grad = Tensor.from_dlpack(nl_np), Tensor.from_dlpack(nl_grad_np)
    non_liner = quenlith.nn.NonLiner("act", 512, activation="tanh")
    t_nl_x, t_nl_grad = torch.from_numpy(nl_np), torch.from_numpy(nl_grad_np)
    t_gain, t_slope, t_bias = (torch.full((1, 512), v, requires_grad=True) for v in (1.0, 1.0, 0.0))

    def ours_non_liner():
        non_liner.forward(nl_x)
        non_liner.backward(nl_x, nl_grad)

    def torch_non_liner():
        (t_gain * torch.tanh(t_slope * t_nl_x + t_bias)).backward(t_nl_grad)

    cases = {
        "identity_forward_32x64": (lambda: identity.forward(small), lambda: t_identity(t_small)),
        "layernorm_forward_32x64": (lambda: norm_small.forward(small), torch_small_norm),
        "layernorm_forward_backward_64x1024": (ours_train, torch_train),
        "batchnorm1d_train_forward_32x64": (lambda: bn_ours_small.forward(bn_small),
                                            lambda: torch_bn(bn_torch_small, t_bn_small)),
        "batchnorm1d_train_forward_4096x1024": (lambda: bn_ours_big.forward(bn_big),
                                                lambda: torch_bn(bn_torch_big, t_bn_big)),
        "nonliner_tanh_forward_backward_256x512": (ours_non_liner, torch_non_liner),
        "embedding_state_dict_4096x4096": (embedding.state_dict, t_embedding.state_dict),
    }
    print(f"nn layer classes, f32; {load_line()}")
    for name, (ours, theirs) in cases.items():
        times = best_times({"quenlith": ours, "torch": theirs})
        print(f"  {name:36s} quenlith {times['quenlith'] * 1e6:9.2f} us   torch {times['torch'] * 1e6:9.2f} us")
        print(f"ratio nn_{name}_vs_torch {times['torch'] / times['quenlith']:.3f}")

    linear_cases(torch, rng)

    state = embedding.state_dict()
    load = best_times({"load": lambda: embedding.load_state_dict_checked(state)}, repeats=3)["load"]
    megabytes = 4096 * 4096 * 4 / 1e6
    print(f"  embedding load_state_dict_checked 4096x4096: {load * 1e3:.2f} ms, {megabytes / load:.0f} MB/s")


# (batch, input width, output width): each batch with a small and a large
# width, kept to shapes whose step takes well under a second.
LINEAR_GRID = [(1, 64, 64), (1, 4096, 4096), (64, 64, 64), (64, 1024, 1024), (64, 4096, 4096),
               (256, 512, 2048), (4096, 64, 64), (4096, 1024, 1024)]


def linear_cases(torch, rng):
    cases = {}
    forward_cases = []
    for batch, n_in, n_out in sizes(LINEAR_GRID):
        x_np = rng.standard_normal((batch, n_in), dtype=np.float32)
        g_np = rng.standard_normal((batch, n_out), dtype=np.float32)
        ours = quenlith.nn.Linear(n_in, n_out)
        theirs = torch.nn.Linear(n_in, n_out)
        # The same weights on both sides (torch keeps the transpose), each
        # layer holding its own copy as torch's copy_ does: a weight that
        # shares numpy's writable buffer is re-checked on every pass.
        w_np = (rng.standard_normal((n_in, n_out)) / np.sqrt(n_in)).astype(np.float32)
        ours.load_state_dict([("linear::weight", Tensor(n_in, n_out, w_np.reshape(-1).tolist())),
                              ("linear::bias", Tensor.from_dlpack(np.zeros((1, n_out), np.float32)))])
        with torch.no_grad():
            theirs.weight.copy_(torch.from_numpy(w_np.T.copy()))
            theirs.bias.zero_()
        x, g = Tensor.from_dlpack(x_np), Tensor.from_dlpack(g_np)
        tx, tg = torch.from_numpy(x_np).requires_grad_(True), torch.from_numpy(g_np)

        def ours_step(layer=ours, x=x, g=g):
            layer.forward(x)
            layer.backward(x, g)

        def torch_step(layer=theirs, x=tx, g=tg):
            layer(x).backward(g)

        label = f"linear {batch}x{n_in}x{n_out}"
        w64 = w_np.astype(np.float64)
        y64, dx64 = x_np.astype(np.float64) @ w64, g_np.astype(np.float64) @ w64.T
        check_close(f"{label} output", ours.forward(x), y64)
        check_close(f"{label} input gradient", ours.backward(x, g), dx64)
        ty = theirs(tx)
        ty.backward(tg)
        check_close(f"{label} torch output", ty, y64)
        check_close(f"{label} torch input gradient", tx.grad, dx64)

        cases[f"linear_forward_backward_{batch}x{n_in}x{n_out}"] = (ours_step, torch_step)
        forward_cases.append((f"{batch}x{n_in}x{n_out}", ours, x, n_in, n_out, w_np))

    small = quenlith.nn.Linear(64, 64)
    t_small = torch.nn.Linear(64, 64)
    x1 = Tensor.from_dlpack(rng.standard_normal((1, 64), dtype=np.float32))
    t_x1 = torch.from_numpy(rng.standard_normal((1, 64), dtype=np.float32))

    def torch_small_call():
        with torch.no_grad():
            return t_small(t_x1)

    cases["linear_call_1x64"] = (lambda: small(x1), torch_small_call)
    relu = quenlith.nn.Relu()
    one, t_one = Tensor(1, 1, [0.5]), torch.tensor([[0.5]])
    cases["relu_call_1x1"] = (lambda: relu(one), lambda: torch.relu(t_one))

    for name, (ours, theirs) in cases.items():
        big = name.endswith(("4096x4096", "4096x1024x1024"))
        times = best_times({"quenlith": ours, "torch": theirs}, min_total=0.5 if big else 0.25,
                           repeats=3 if big else 5)
        print(f"  {name:36s} quenlith {times['quenlith'] * 1e6:9.2f} us   torch {times['torch'] * 1e6:9.2f} us")
        print(f"ratio nn_{name}_vs_torch {times['torch'] / times['quenlith']:.3f}")

    linear_forward_vs_product(forward_cases)


def linear_forward_vs_product(forward_cases):
    """Linear.forward against the bare product of the same shape (Tensor.matmul,
    "auto") plus one bias pass (add_row_inplace), both ours: ratio =
    (product + bias pass) / forward, >= 1 / 1.15 when the forward costs at most
    1.15x those two passes."""
    for shape, layer, x, n_in, n_out, w_np in forward_cases:
        weight = Tensor.from_dlpack(w_np.copy())
        bias = [0.0] * n_out

        def product_and_bias(x=x, weight=weight, bias=bias):
            out = x.matmul(weight)
            out.add_row_inplace(bias)

        big = shape.endswith(("4096x4096", "4096x1024x1024"))
        times = best_times({"forward": lambda layer=layer, x=x: layer.forward(x), "product": product_and_bias},
                           min_total=0.5 if big else 0.25, repeats=3 if big else 5)
        print(f"  linear_forward_{shape:22s} forward {times['forward'] * 1e6:9.2f} us   product + bias pass "
              f"{times['product'] * 1e6:9.2f} us")
        print(f"ratio nn_linear_forward_{shape}_vs_product {times['product'] / times['forward']:.3f}")


if __name__ == "__main__":
    main()
