"""The dense linear algebra and kernel ridge solvers against NumPy on random
symmetric positive definite and low-rank kernels (through test-only hooks)."""

import numpy as np
import pytest

testing = pytest.importorskip("_native_testing")


def spd(n, seed):
    rng = np.random.default_rng(seed)
    m = rng.uniform(-1, 1, size=(n, n))
    return m @ m.T / n + np.eye(n)


def low_rank(n, rank, seed):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(n, rank))
    return f @ f.T


@pytest.mark.parametrize("n", [1, 5, 63, 64, 65, 130, 200])
def test_cholesky_matches_numpy(n):
    a = spd(n, n)
    ok, out = testing.linalg_cholesky(a.ravel(), n)
    assert ok
    out = out.reshape(n, n)
    np.testing.assert_allclose(np.tril(out), np.linalg.cholesky(a), rtol=1e-12, atol=1e-13)
    # The upper triangle keeps the input.
    np.testing.assert_array_equal(np.triu(out, 1), np.triu(a, 1))


def test_cholesky_refuses_an_indefinite_matrix():
    a = spd(80, 3)
    a[70, 70] = -5.0
    ok, _ = testing.linalg_cholesky(a.ravel(), 80)
    assert not ok


@pytest.mark.parametrize("n, rank", [(40, 40), (60, 7), (120, 1)])
def test_pivoted_cholesky_factors_the_chosen_submatrix(n, rank):
    a = spd(n, 1) if rank == n else low_rank(n, rank, 2)
    pivots, factor = testing.linalg_pivoted(a.ravel(), n)
    r = len(pivots)
    assert r == rank
    assert len(set(pivots.tolist())) == r
    assert pivots[0] == int(np.argmax(np.diag(a)))
    lf = factor.reshape(r, r)
    np.testing.assert_allclose(lf @ lf.T, a[np.ix_(pivots, pivots)], rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(np.triu(lf, 1), 0.0)


@pytest.mark.parametrize("n, ridge", [(7, 1.0), (100, 0.3), (150, 2.5)])
def test_exact_and_full_nystrom_solves_match_numpy(n, ridge):
    k = spd(n, n + 1) - np.eye(n)  # positive semidefinite
    rng = np.random.default_rng(n)
    v = rng.normal(size=(3, n))
    want = np.linalg.solve(k + ridge * np.eye(n), v.T).T
    exact = testing.ridge_solve(k.ravel(), n, ridge, v.ravel(), None, 0).reshape(3, n)
    np.testing.assert_allclose(exact, want, rtol=1e-10, atol=1e-12)
    full = testing.ridge_solve(k.ravel(), n, ridge, v.ravel(), n + 10, 5).reshape(3, n)
    np.testing.assert_allclose(full, want, rtol=1e-7, atol=1e-9)


def test_nystrom_on_a_low_rank_kernel_is_exact():
    n, ridge = 200, 0.5
    k = low_rank(n, 6, 4)
    rng = np.random.default_rng(5)
    v = rng.normal(size=n)
    want = np.linalg.solve(k + ridge * np.eye(n), v)
    got = testing.ridge_solve(k.ravel(), n, ridge, v, 40, 9)
    np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-8)
    rows = rng.normal(size=(4, n))
    w = np.linalg.solve(k + ridge * np.eye(n), rows.T)
    for landmarks in (None, 40):
        gram, sums = testing.ridge_weight_gram(k.ravel(), n, ridge, rows.ravel(), landmarks, 9)
        np.testing.assert_allclose(gram.reshape(4, 4), w.T @ w, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(sums, w.sum(axis=0), rtol=1e-7, atol=1e-9)
