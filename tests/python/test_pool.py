"""The extension's per-process worker pools seen from Python: forked children
get pools of their own and never hang on their parent's threads, and the
pool table runs out after 64 nested forks."""

import os

import pytest

from forking import in_child

np = pytest.importorskip("numpy")
native = pytest.importorskip("velmarind._native")

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork"),
    pytest.mark.skipif(
        not hasattr(getattr(native, "DMatrix", None), "dense"),
        reason="needs an entry point that runs on the pool (DMatrix.dense)",
    ),
    # Forking a process whose pool threads are running is the point here.
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
]


def build_matrix(rows):
    """Builds a matrix on the current pool; True when it came out right."""
    data = np.arange(rows * 8, dtype=np.float32).reshape(rows, 8)
    matrix = native.DMatrix.dense(data, float("nan"), {})
    return matrix.num_row == rows and matrix.num_col == 8


def test_forked_children_run_parallel_work_on_their_own_pools():
    assert build_matrix(200_000)

    def child():
        if not build_matrix(200_000):
            return 1
        # A grandchild moves on to a generation of its own as well.
        return in_child(lambda: 0 if build_matrix(200_000) else 2)

    assert in_child(child) == 0
    assert build_matrix(200_000)  # the parent's pool is untouched


def test_sixty_four_nested_forks_cannot_start_a_pool():
    from velmarind._exceptions import VelmarindError

    def level(depth):
        # This process's generation is `depth`.
        if depth == 63:
            if not build_matrix(10):
                return 3
            return in_child(lambda: level(64))
        if depth == 64:
            try:
                build_matrix(10)
            except VelmarindError as e:
                return 0 if str(e) == "cannot start a thread pool after 64 nested forks" else 4
            return 5
        return in_child(lambda: level(depth + 1))

    assert level(0) == 0
