"""Quick start: build tensors, look at their shapes and values, meet an error."""

import quenlith as qn


def main():
    a = qn.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    print("a", a.shape(), a.tolist())
    z = qn.Tensor.zeros(2, 2)
    print("zeros", z.shape(), z.tolist())
    r = qn.Tensor.randn(2, 3, mean=0.0, std=1.0, seed=42)
    print("randn(seed=42)", [[round(v, 4) for v in row] for row in r.tolist()])
    u = qn.Tensor.rand(1, 4, min=-1.0, max=1.0, seed=7)
    print("rand(seed=7)", [round(v, 4) for v in u.tolist()[0]])
    try:
        qn.Tensor(2, 3, [1, 2, 3, 4, 5])
    except ValueError as error:
        print("error:", error)
    print("build", qn.build_info()["package"], qn.build_info()["version"])


if __name__ == "__main__":
    main()
