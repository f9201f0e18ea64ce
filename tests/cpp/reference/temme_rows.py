#!/usr/bin/env python3
"""Derives the coefficient rows of Temme's uniform expansion of the
incomplete gamma function in exact rationals and writes their nearest
doubles to temme_rows.inc, which test_objective_math_functions.cpp compiles in and
compares bit for bit with the constants of src/objective/math_functions.cpp.

With lambda = x / a, mu = lambda - 1 and eta^2 / 2 = mu - ln(1 + mu) (eta of
the sign of mu):
    C0 = 1 / mu - 1 / eta
    Cn = (1 / eta) * d/d(eta) C(n-1) + (-1)^n * g_n / mu,  g_1 = 1/12, g_2 = 1/288
Each C is a power series in eta; the poles of the two terms cancel.

Run: python3 tests/cpp/reference/temme_rows.py (standard library only).
"""
import os
from fractions import Fraction as F

LENGTHS = (27, 23, 19)
N = max(LENGTHS) + 2 * (len(LENGTHS) - 1) + 4  # terms carried (derivatives shorten the rows)


def mul(a, b, n=N):
    out = [F(0)] * n
    for i, x in enumerate(a[:n]):
        if x:
            for j, y in enumerate(b[: n - i]):
                out[i + j] += x * y
    return out


def inverse(a, n=N):
    # 1 / a for a power series with a[0] != 0
    out = [F(0)] * n
    out[0] = 1 / a[0]
    for k in range(1, n):
        s = sum((a[j] * out[k - j] for j in range(1, min(k, len(a) - 1) + 1)), F(0))
        out[k] = -s / a[0]
    return out


def sqrt_series(a, n=N):
    # sqrt(a) with a[0] = 1
    assert a[0] == 1
    out = [F(0)] * n
    out[0] = F(1)
    for k in range(1, n):
        s = sum((out[j] * out[k - j] for j in range(1, k)), F(0))
        out[k] = (a[k] - s) / 2
    return out


def compose(a, b, n=N):
    # a(b(t)) where b[0] == 0, by Horner
    out = [F(0)] * n
    for coef in reversed(a[:n]):
        out = mul(out, b, n)
        out[0] += coef
    return out


def main():
    # eta = mu * B(mu), B = sqrt(A), A(mu) = sum_j 2 (-1)^j mu^j / (j + 2)
    A = [F(2 * (-1) ** j, j + 2) for j in range(N + 2)]
    inv_b = inverse(sqrt_series(A))
    # mu(eta) by fixed-point iteration mu = eta / B(mu); each pass fixes one more term
    mu = [F(0)] * N
    mu[1] = F(1)
    for _ in range(N + 1):
        nxt = [F(0)] + compose(inv_b, mu)[: N - 1]
        if nxt == mu:
            break
        mu = nxt
    # 1 / mu = (1 / eta) * R(eta), R = 1 / (mu / eta)
    R = inverse(mu[1:] + [F(0)])
    # C0 = (R - 1) / eta: drop the constant, shift down
    rows = [R[1:]]
    g = {1: F(1, 12), 2: F(1, 288)}
    for n in (1, 2):
        prev = rows[-1]
        d = [(k + 1) * prev[k + 1] for k in range(len(prev) - 1)]  # C'(n-1)
        # d / eta + (-1)^n g_n R / eta: the 1/eta terms cancel
        s = [d[k] + (-1) ** n * g[n] * R[k] for k in range(len(d))]
        assert s[0] == 0, f"pole does not cancel in row {n}"
        rows.append(s[1:])
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "temme_rows.inc")
    with open(path, "w") as f:
        f.write("// Written by temme_rows.py; do not edit.\nR\"table(")
        f.write("# Rows 0, 1 and 2 of the coefficients of Temme's expansion, derived by temme_rows.py.\n")
        f.write("# row index hex-double decimal exact-rational\n")
        for r, (row, length) in enumerate(zip(rows, LENGTHS)):
            for i in range(length):
                v = float(row[i])  # the nearest double
                f.write(f"{r} {i} {v.hex()} {v!r} {row[i]}\n")
        f.write(")table\"\n")
    for r, (row, length) in enumerate(zip(rows, LENGTHS)):
        print(f"row {r}:", [float(x) for x in row[:4]], "...", float(row[length - 1]))


if __name__ == "__main__":
    main()
