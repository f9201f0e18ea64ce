"""Start-up of the extension module: its names, the fork hook, its errors."""

import os
import subprocess
import sys
import textwrap

import pytest

import velmarind
from velmarind import _native

# Every class and function of the module, in the order start-up adds them.
MODULE_ORDER = [
    "DMatrix", "Params", "Booster", "CompactModel", "Distributions", "GpuModel",
    "SplitConformal", "ConformalizedQuantile", "OnlineModel", "OnlineParams",
    "BoulevardInference", "honest_refit", "TermShape", "EbmInference", "shape_functions",
    "DiffusionParams", "DiffusionModel", "ForestParams", "ForestModel",
    "OrderedTargetEncoder", "FittedTargetEncoder", "train", "train_with_budget", "cv",
    "cv_refit", "k_fold", "forward_chaining", "purged_forward", "samples_mean",
    "samples_quantiles", "samples_crps",
]


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_all_lists_names_in_start_up_order():
    names = list(getattr(_native, "__all__", []))
    assert names == [n for n in MODULE_ORDER if n in names]
    for name in names:
        assert hasattr(_native, name)
    public = {n for n in dir(_native) if not n.startswith("_")}
    assert public == set(names)


def test_after_fork_is_not_a_module_attribute():
    assert not hasattr(_native, "after_fork")


def test_module_definition():
    assert _native.__name__ == "velmarind._native"
    assert _native.__doc__ in (None, "")


def test_import_without_fork_hooks_succeeds():
    result = run_python("""
        import os
        del os.register_at_fork
        import velmarind._native
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_fails_when_the_fork_hook_lookup_fails_otherwise():
    result = run_python("""
        import os, sys, types

        class Broken(types.ModuleType):
            def __getattr__(self, name):
                if name == "register_at_fork":
                    raise RuntimeError("lookup exploded")
                return getattr(os, name)

        sys.modules["os"] = Broken("os")
        try:
            import velmarind._native
        except RuntimeError as e:
            print("refused:", e)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused: lookup exploded"


def test_fork_hook_is_registered_with_os():
    # The hook runs in the child; the child must come up and exit cleanly.
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_package_reexports_exceptions():
    assert issubclass(velmarind.ModelFormatError, velmarind.VelmarindError)
    assert issubclass(velmarind.InvalidDataError, velmarind.VelmarindError)
    assert issubclass(velmarind.IncompatibleModelError, velmarind.VelmarindError)
    assert issubclass(velmarind.VelmarindError, Exception)
