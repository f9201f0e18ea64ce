"""The side-by-side race of velmarind against XGBoost and LightGBM.

Every measurement runs in its own subprocess (one library, one dataset, one
growth configuration, one thread count), so that the peak resident memory
of that subprocess belongs to that run alone. The datasets are generated
once with fixed seeds and kept as .npy files; each worker loads them, notes
its resident high-water mark, and reports the growth above it.

    python bench/race.py --quick      # scaled-down race (minutes)
    python bench/race.py --full       # the whole race
    python bench/race.py --headline   # 500,000 x 28 with 5% missing, 50 rounds
    python bench/race.py --json out   # also write the raw figures
    python bench/race.py --headline --threads 1,2,4,8 --only lossguide   # a thread sweep

Every configuration runs --repeat times (at least 3), the libraries taking
turns in a rotating order, and the table gives the median with the min and
max of the times. The peers run at their own defaults: the OpenMP wait
policy is left alone unless --omp-wait-policy sets it (the settings table
says which). The load of the machine is measured in the second before every
run, while the race itself sits idle: the CPUs kept busy by other processes,
from /proc/stat (the 1-minute load average is useless here, since it still
holds the race's own previous run). The race refuses to start when that load
exceeds a quarter of the CPUs (--allow-load runs anyway), and when any run
started above that limit, every figure of the table is marked unreliable.

Quick mode runs 5 configurations at all threads on a tenth of the rows
(100,000; wide: 10,000 x 1,000), about 3 minutes on 2 cores; full mode runs
both growth policies at 1 thread and at all threads on 1,000,000 rows (wide:
100,000). "All threads" is the number of CPUs the process may run on (its
affinity mask), so `taskset -c 4,5` races on 2 threads.

XGBoost and LightGBM are benchmark peers only; velmarind never needs them.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

LIBRARIES = ["velmarind", "xgboost", "lightgbm"]
ROUNDS = {"quick": 100, "full": 100, "headline": 50}
MIN_REPEAT = 3
LEARNING_RATE = 0.1
MAX_BIN = 256
LAMBDA = 1.0
MIN_CHILD_WEIGHT = 1.0
PREDICT_ROWS = 100_000
LATENCY_CALLS = 200


# --- data -------------------------------------------------------------------------

def dataset_shapes(mode):
    """Name -> (generator, rows, task). Quick mode scales the rows down."""
    if mode == "headline":
        return {"missing5": ("missing5", 500_000, "binary")}
    if mode == "full":
        return {
            "dense": ("dense", 1_000_000, "binary"),
            "missing": ("missing", 1_000_000, "binary"),
            "categorical": ("categorical", 1_000_000, "binary"),
            "wide": ("wide", 100_000, "regression"),
        }
    # A tenth of the full rows, so that bench/run.sh --quick stays well under
    # 10 minutes on 2 cores (at 200,000 and 20,000 rows the race took 263 s
    # there, 163 s of it on the wide dataset).
    return {
        "dense": ("dense", 100_000, "binary"),
        "missing": ("missing", 100_000, "binary"),
        "categorical": ("categorical", 100_000, "binary"),
        "wide": ("wide", 10_000, "regression"),
    }


CATEGORICAL_LEVELS = [20, 300, 300]


def generate(kind, rows, seed):
    """Returns x (float32, C order), y (float32) and the categorical columns."""
    rng = np.random.default_rng(seed)
    if kind in ("dense", "missing", "missing5"):
        x = rng.standard_normal(size=(rows, 28), dtype=np.float32)
        w = np.random.default_rng(1000).standard_normal(28).astype(np.float32)
        score = x @ w * 0.3 + np.sin(x[:, 0] * 2) * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] \
            + rng.standard_normal(rows, dtype=np.float32)
        y = (score > 0).astype(np.float32)
        if kind != "dense":
            x[rng.random(size=x.shape, dtype=np.float32) < (0.2 if kind == "missing" else 0.05)] = np.nan
        return x, y, []
    if kind == "categorical":
        x = np.empty((rows, 8), dtype=np.float32)
        effects = np.random.default_rng(1001)
        score = np.zeros(rows, dtype=np.float32)
        for c, levels in enumerate(CATEGORICAL_LEVELS):
            codes = rng.integers(0, levels, size=rows)
            x[:, c] = codes
            score += effects.standard_normal(levels).astype(np.float32)[codes]
        x[:, 3:] = rng.standard_normal(size=(rows, 5), dtype=np.float32)
        score += x[:, 3] - 0.5 * x[:, 4] * x[:, 5] + rng.standard_normal(rows, dtype=np.float32)
        return x, (score > 0).astype(np.float32), [0, 1, 2]
    if kind == "wide":
        x = rng.standard_normal(size=(rows, 1000), dtype=np.float32)
        w = np.zeros(1000, dtype=np.float32)
        w[:50] = np.random.default_rng(1002).standard_normal(50)
        y = x @ w + np.tanh(x[:, 50] * x[:, 51]) * 2 + rng.standard_normal(rows, dtype=np.float32)
        return x, y.astype(np.float32), []
    raise ValueError(kind)


def materialise(mode, cache):
    """Writes every dataset of the mode (train and 100k-row test split)."""
    os.makedirs(cache, exist_ok=True)
    for name, (kind, rows, _task) in dataset_shapes(mode).items():
        for split, n, seed in (("train", rows, 11), ("test", PREDICT_ROWS, 12)):
            path = os.path.join(cache, f"{name}-{rows}-{split}")
            if os.path.exists(path + "-x.npy"):
                continue
            x, y, _ = generate(kind, n, seed)
            np.save(path + "-x.npy", x)
            np.save(path + "-y.npy", y)


# --- metrics ----------------------------------------------------------------------

def auc(y, p):
    order = np.argsort(p, kind="mergesort")
    ranks = np.empty(len(p), dtype=np.float64)
    sp = p[order]
    # tied scores share their average rank
    _, first, counts = np.unique(sp, return_index=True, return_counts=True)
    avg = first + (counts + 1) / 2.0
    ranks[order] = np.repeat(avg, counts)
    pos = y > 0.5
    n_pos = pos.sum()
    n_neg = len(y) - n_pos
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def rmse(y, p):
    return float(np.sqrt(np.mean((p.astype(np.float64) - y) ** 2)))


# --- one run ----------------------------------------------------------------------

def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def latency(fn):
    fn()
    samples = []
    for _ in range(LATENCY_CALLS):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise KeyError(field)


def reset_peak():
    """Starts a new resident high-water mark at the current size, so that the
    peak belongs to what follows (ru_maxrss survives exec and would carry the
    parent's peak). Returns the current resident size in MB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status_mb("VmRSS")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def peak_mb():
    try:
        return status_mb("VmHWM")
    except (OSError, KeyError):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class Velmarind:
    name = "velmarind"

    def __init__(self):
        import velmarind
        self.v = velmarind._native

    def matrix(self, x, y, cats, threads):
        info = {"label": y}
        if cats:
            info["categorical"] = cats
        return self.v.DMatrix.dense(x, float("nan"), info)

    def train(self, dtrain, task, config, threads):
        p = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror",
             "learning_rate": LEARNING_RATE, "max_bin": MAX_BIN, "lambda": LAMBDA,
             "min_child_weight": MIN_CHILD_WEIGHT, "nthread": threads, "tree_method": "hist",
             "seed": 0}
        if config == "depthwise":
            p.update(max_depth=8, grow_policy="depthwise")
        else:
            p.update(max_depth=0, max_leaves=255, grow_policy="lossguide")
        booster, _ = self.v.train({"params": self.v.Params(p), "dtrain": dtrain,
                                   "num_boost_round": ROUNDS[self.mode]})
        return booster

    def predict(self, booster, x, cats, threads):
        info = {"categorical": cats} if cats else {}
        return booster.predict(self.v.DMatrix.dense(x, float("nan"), info), "value")

    def single_thread(self, booster):
        pass  # the prediction call takes no pool for one row

    def formats(self):
        return ["binary", "json", "xgboost-json", "xgboost-ubjson"]

    def save(self, booster, fmt):
        return booster.save(fmt)

    def load(self, raw, fmt):
        return self.v.Booster.load(raw, fmt)


class XGBoost:
    name = "xgboost"

    def __init__(self):
        import xgboost
        self.x = xgboost

    def matrix(self, x, y, cats, threads):
        types = ["c" if c in cats else "q" for c in range(x.shape[1])]
        return self.x.DMatrix(x, label=y, missing=np.nan, nthread=threads, feature_types=types,
                              enable_categorical=bool(cats))

    def train(self, dtrain, task, config, threads):
        p = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror",
             "eta": LEARNING_RATE, "max_bin": MAX_BIN, "lambda": LAMBDA,
             "min_child_weight": MIN_CHILD_WEIGHT, "nthread": threads, "tree_method": "hist",
             "seed": 0}
        if config == "depthwise":
            p.update(max_depth=8, grow_policy="depthwise")
        else:
            p.update(max_depth=0, max_leaves=255, grow_policy="lossguide")
        return self.x.train(p, dtrain, num_boost_round=ROUNDS[self.mode])

    def predict(self, booster, x, cats, threads):
        return booster.inplace_predict(x, missing=np.nan) if not cats else \
            booster.predict(self.x.DMatrix(x, missing=np.nan, nthread=threads,
                                           feature_types=["c" if c in cats else "q"
                                                          for c in range(x.shape[1])],
                                           enable_categorical=True))

    def single_thread(self, booster):
        booster.set_param({"nthread": 1})

    def formats(self):
        return ["json", "ubj"]

    def save(self, booster, fmt):
        return bytes(booster.save_raw(fmt))

    def load(self, raw, fmt):
        b = self.x.Booster()
        b.load_model(bytearray(raw))
        return b


class LightGBM:
    name = "lightgbm"

    def __init__(self):
        import lightgbm
        self.l = lightgbm

    def _params(self, task, config, threads):
        p = {"objective": "binary" if task == "binary" else "regression",
             "learning_rate": LEARNING_RATE, "max_bin": MAX_BIN, "lambda_l2": LAMBDA,
             "min_sum_hessian_in_leaf": MIN_CHILD_WEIGHT, "min_data_in_leaf": 1,
             "num_threads": threads, "verbose": -1, "seed": 0, "deterministic": True,
             "force_row_wise": False}
        if config == "depthwise":
            p.update(max_depth=8, num_leaves=256)
        else:
            p.update(max_depth=-1, num_leaves=255)
        return p

    def matrix(self, x, y, cats, threads):
        d = self.l.Dataset(x, label=y, categorical_feature=cats or "auto", free_raw_data=True,
                           params={"max_bin": MAX_BIN, "num_threads": threads, "verbose": -1,
                                   "min_data_in_leaf": 1, "min_data_in_bin": 1})
        d.construct()
        return d

    def train(self, dtrain, task, config, threads):
        self._task = (task, config, threads)
        return self.l.train(self._params(task, config, threads), dtrain, num_boost_round=ROUNDS[self.mode])

    def predict(self, booster, x, cats, threads):
        return booster.predict(x, num_threads=threads)

    def single_thread(self, booster):
        pass  # predict takes num_threads per call

    def formats(self):
        return ["text"]

    def save(self, booster, fmt):
        return booster.model_to_string().encode()

    def load(self, raw, fmt):
        return self.l.Booster(model_str=raw.decode())


def worker(job):
    lib = {"velmarind": Velmarind, "xgboost": XGBoost, "lightgbm": LightGBM}[job["library"]]()
    lib.mode = job["mode"]
    base = os.path.join(job["cache"], f"{job['dataset']}-{job['rows']}")
    x = np.load(base + "-train-x.npy")
    y = np.load(base + "-train-y.npy")
    tx = np.load(base + "-test-x.npy")
    ty = np.load(base + "-test-y.npy")
    cats, task, threads = job["cats"], job["task"], job["threads"]
    baseline = reset_peak()
    out = {}
    dtrain, out["matrix_s"] = timed(lambda: lib.matrix(x, y, cats, threads))
    booster, out["train_s"] = timed(lambda: lib.train(dtrain, task, job["config"], threads))
    out["peak_mb"] = peak_mb() - baseline
    pred, out["predict_100k_s"] = timed(lambda: lib.predict(booster, tx, cats, threads))
    pred = np.asarray(pred, dtype=np.float64).reshape(-1)
    out["quality"] = auc(ty, pred) if task == "binary" else rmse(ty, pred)
    row = np.ascontiguousarray(tx[:1])
    lib.single_thread(booster)
    out["latency_us"] = latency(lambda: lib.predict(booster, row, cats, 1)) * 1e6
    saves = {}
    for fmt in lib.formats():
        try:
            raw, save_s = timed(lambda: lib.save(booster, fmt))
            loaded, load_s = timed(lambda: lib.load(raw, fmt))
            again = np.asarray(lib.predict(loaded, tx[:1000], cats, threads), dtype=np.float64).reshape(-1)
            same = bool(np.array_equal(again, pred[:1000]))
            saves[fmt] = {"save_s": save_s, "load_s": load_s, "bytes": len(raw), "same": same}
        except Exception as error:  # a refused format is reported, not fatal
            saves[fmt] = {"na": f"{type(error).__name__}: {str(error).splitlines()[0][:90]}"}
    out["formats"] = saves
    return out


# --- the race ---------------------------------------------------------------------

def worker_env(wait_policy):
    """The environment of every run. The peers' OpenMP runtime keeps its
    default wait policy unless `wait_policy` is given: a passive policy puts
    the workers to sleep between parallel regions, which is not how the
    peers are run in practice and slows those with many short regions."""
    env = dict(os.environ)
    env.pop("OMP_WAIT_POLICY", None)
    if wait_policy:
        env["OMP_WAIT_POLICY"] = wait_policy.upper()
    # NumPy's own BLAS threads would otherwise spin beside every contestant
    # (the runs do no BLAS work worth threads: loading, AUC).
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def load_limit():
    """The number of CPUs kept busy by others above which timings are unreliable."""
    return (os.cpu_count() or 1) / 4


def cpu_times():
    """(busy, total) jiffies of all CPUs from the first line of /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
    total = sum(fields[:8])  # without guest time, which user time already holds
    return total - idle, total


def machine_load(seconds=1.0):
    """CPUs kept busy over the next `seconds` by other processes (this one sleeps)."""
    try:
        busy0, total0 = cpu_times()
        time.sleep(seconds)
        busy1, total1 = cpu_times()
    except (OSError, ValueError, IndexError):
        return os.getloadavg()[0]
    span = total1 - total0
    return (busy1 - busy0) / span * (os.cpu_count() or 1) if span > 0 else 0.0


def machine():
    """CPU model, cores and memory of this machine, from /proc."""
    model, cores = "unknown CPU", set()
    physical = core = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "model name":
                    model = value
                elif key == "physical id":
                    physical = value
                elif key == "core id":
                    core = value
                elif not key and core is not None:
                    cores.add((physical, core))
                    core = None
        if core is not None:
            cores.add((physical, core))
    except OSError:
        pass
    memory = "unknown memory"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB memory"
    except OSError:
        pass
    physical_cores = f"{len(cores)} physical cores, " if cores else ""
    return f"{model}; {physical_cores}{os.cpu_count()} logical CPUs; {memory}"


def available_cpus():
    """The CPUs this process may run on (its affinity mask, e.g. under
    taskset), which is what "all threads" means for every library here."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def plan(mode, threads=None):
    shapes = dataset_shapes(mode)
    cpus = available_cpus()
    if mode in ("full", "headline"):
        counts = sorted(set(threads)) if threads else sorted({1, cpus})
        configs = [(d, c, t) for d in shapes for c in ("depthwise", "lossguide") for t in counts]
    else:
        configs = [("dense", "depthwise", cpus), ("dense", "lossguide", cpus),
                   ("missing", "depthwise", cpus), ("categorical", "depthwise", cpus),
                   ("wide", "depthwise", cpus)]
    return shapes, configs


def settings_table(mode, shapes, configs, repeat, wait_policy):
    cpus = available_cpus()
    lines = [
        "## Race settings",
        f"mode                 : {mode}" + (" (scaled down: a tenth of the rows, 5 configurations, all threads only)"
                                          if mode == "quick" else ""),
        f"machine              : {machine()}",
        f"CPUs for the race    : {cpus} (its affinity mask; \"all threads\" below)",
        f"runs                 : {repeat} per configuration and library, libraries in rotating order;",
        "                       times are median [min-max]",
        f"load limit           : {load_limit():.1f} CPUs busy with other work (a quarter of the logical CPUs),",
        "                       noted before every run; above it every figure is marked unreliable",
        f"rounds               : {ROUNDS[mode]}, learning rate {LEARNING_RATE}, histogram method, max_bin {MAX_BIN}",
        f"regularisation       : L2 lambda {LAMBDA}, minimum child weight (hessian) {MIN_CHILD_WEIGHT}",
        "depthwise            : max_depth 8 (LightGBM: max_depth 8, num_leaves 256; it grows leaf-wise)",
        "lossguide            : max_leaves 255, no depth limit (LightGBM: num_leaves 255)",
        f"machine load         : {machine_load():.1f} CPUs busy at the start (1-minute load average "
        f"{os.getloadavg()[0]:.1f})",
        "LightGBM extras      : min_data_in_leaf 1, min_data_in_bin 1, deterministic",
        "matrix building      : velmarind DMatrix.dense, xgboost DMatrix (binning happens in train),",
        "                       lightgbm Dataset.construct() (binning happens here)",
        f"prediction           : {PREDICT_ROWS} test rows from numpy (velmarind builds a DMatrix;",
        "                       xgboost inplace_predict, or a DMatrix with categories; lightgbm numpy)",
        f"single-row latency   : median of {LATENCY_CALLS} one-row predictions, 1 thread",
        "peak memory          : resident high-water growth (VmHWM after a reset) of the worker",
        "                       subprocess from after loading the data to the end of training",
        "OpenMP wait policy   : " + (f"{wait_policy.upper()} (forced by --omp-wait-policy; not the peers' default)"
                                      if wait_policy else "the runtime's default (not set)"),
        "NumPy BLAS threads   : 1 in every run (OPENBLAS_NUM_THREADS; no contestant needs them)",
        "datasets (seeded)    : " + "; ".join(f"{n} {r}x{ {'dense': 28, 'missing': 28, 'missing5': 28, 'categorical': 8, 'wide': 1000}[k]} {t}"
                                             for n, (k, r, t) in shapes.items()),
        "                       missing = 20% NaN, missing5 = 5% NaN; categorical = 3 columns of 20/300/300 levels + 5 numeric",
        "configurations       : " + ", ".join(f"{d}/{c}/{t}t" for d, c, t in configs),
    ]
    return "\n".join(lines)


TIMES = ("matrix_s", "train_s", "predict_100k_s", "latency_us")


def summarise(runs):
    """One library's runs of a configuration: the median of every measure
    (with min and max for times), the formats of the first run, the loads."""
    good = [r for r in runs if "error" not in r]
    if not good:
        return runs[0] if runs else None
    out = {"runs": len(good), "loads": [r["load"] for r in runs], "formats": good[0].get("formats", {})}
    for measure in TIMES + ("peak_mb", "quality"):
        values = [r[measure] for r in good if r.get(measure) is not None]
        if values:
            out[measure] = statistics.median(values)
            out[measure + "_range"] = (min(values), max(values))
    return out


def fmt_num(v, unit, spread=None):
    if v is None:
        return "n/a"
    if spread is not None:
        return f"{fmt_num(v, unit)} [{fmt_num(spread[0], unit)}-{fmt_num(spread[1], unit)}]"
    if unit == "s":
        return f"{v:.3f}s" if v < 100 else f"{v:.0f}s"
    if unit == "us":
        return f"{v:.1f}us"
    if unit == "MB":
        return f"{v:.0f}MB"
    return f"{v:.5f}"


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return f"{a / b:.2f}"


def report(results, configs, unreliable):
    """`results` maps (dataset, config, threads, library) to a summary."""
    mark = "*" if unreliable else ""
    rows = []
    header = ["configuration", "measure", "velmarind", "xgboost", "lightgbm", "v/xgb", "v/lgb"]
    for d, c, t in configs:
        key = f"{d}/{c}/{t}t"
        r = {lib: results.get((d, c, t, lib)) for lib in LIBRARIES}
        for measure, unit in (("matrix_s", "s"), ("train_s", "s"), ("peak_mb", "MB"), ("quality", ""),
                              ("predict_100k_s", "s"), ("latency_us", "us")):
            vals = {lib: (r[lib] or {}).get(measure) if r[lib] and "error" not in r[lib] else None
                    for lib in LIBRARIES}
            label = {"quality": "AUC" if d != "wide" else "RMSE"}.get(measure, measure)
            spreads = {lib: (r[lib] or {}).get(measure + "_range") if measure in TIMES else None
                       for lib in LIBRARIES}
            rows.append([key, label] + [fmt_num(vals[lib], unit, spreads[lib]) + mark for lib in LIBRARIES]
                        + [ratio(vals["velmarind"], vals["xgboost"]) + mark,
                           ratio(vals["velmarind"], vals["lightgbm"]) + mark])
        for lib in LIBRARIES:
            if r[lib] and "error" in r[lib]:
                rows.append([key, f"{lib} failed", r[lib]["error"][:100], "", "", "", ""])
        # save / load per format
        peer_load = {}
        for lib in ("xgboost", "lightgbm"):
            fm = (r[lib] or {}).get("formats", {})
            loads = [f["load_s"] for f in fm.values() if "load_s" in f]
            peer_load[lib] = min(loads) if loads else None
        for lib in LIBRARIES:
            for fmt, f in (r[lib] or {}).get("formats", {}).items():
                if "na" in f:
                    rows.append([key, f"{lib} {fmt} save/load", f"n/a ({f['na']})", "", "", "", ""])
                    continue
                cells = ["", "", ""]
                cells[LIBRARIES.index(lib)] = (f"{f['save_s'] * 1e3:.1f}/{f['load_s'] * 1e3:.1f}ms{mark} "
                                               f"{f['bytes'] / 1e6:.2f}MB" + ("" if f["same"] else " DIFFERS"))
                extra = [ratio(f["load_s"], peer_load["xgboost"]) + mark,
                         ratio(f["load_s"], peer_load["lightgbm"]) + mark] if lib == "velmarind" else ["", ""]
                rows.append([key, f"save/load {fmt}"] + cells + extra)
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    out = [" | ".join(h.ljust(w) for h, w in zip(header, widths)),
           "-+-".join("-" * w for w in widths)]
    out += [" | ".join(str(v).ljust(w) for v, w in zip(row, widths)) for row in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--quick", action="store_const", dest="mode", const="quick")
    group.add_argument("--full", action="store_const", dest="mode", const="full")
    group.add_argument("--headline", action="store_const", dest="mode", const="headline")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--json", help="write the raw figures to this file")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velmarind-race"))
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    parser.add_argument("--only", help="run configurations whose name contains this text")
    parser.add_argument("--threads", help="full and headline modes: the thread counts to race, e.g. 1,2,4,8 "
                        "(default: 1 and all CPUs of the affinity mask)")
    parser.add_argument("--repeat", type=int, default=MIN_REPEAT,
                        help=f"runs per configuration and library (at least {MIN_REPEAT})")
    parser.add_argument("--omp-wait-policy", choices=("passive", "active"),
                        help="force the OpenMP wait policy of every run (default: the runtime's own)")
    parser.add_argument("--allow-load", action="store_true",
                        help="run on a loaded machine anyway; every figure is then marked unreliable")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    if args.repeat < MIN_REPEAT:
        parser.error(f"--repeat must be at least {MIN_REPEAT}")
    mode = args.mode or "quick"
    threads = [int(t) for t in args.threads.split(",")] if args.threads else None
    if threads and (mode == "quick" or min(threads) < 1):
        parser.error("--threads takes positive counts, in full and headline modes")
    shapes, configs = plan(mode, threads)
    if args.only:
        configs = [c for c in configs if args.only in f"{c[0]}/{c[1]}/{c[2]}t"]
    print(settings_table(mode, shapes, configs, args.repeat, args.omp_wait_policy), flush=True)
    start_load = machine_load()
    if start_load > load_limit() and not args.allow_load:
        print(f"refusing to race: {start_load:.1f} CPUs are busy, more than {load_limit():.1f}, a quarter "
              "of the CPUs, so no timing would mean anything (--allow-load runs anyway, marking every figure)")
        sys.exit(2)
    t0 = time.perf_counter()
    materialise(mode, args.cache)
    print(f"data ready in {time.perf_counter() - t0:.1f}s ({args.cache})", flush=True)
    runs = {}
    libraries = args.libraries.split(",")
    for d, c, t in configs:
        kind, rows, task = shapes[d]
        for turn in range(args.repeat):
            for lib in libraries[turn % len(libraries):] + libraries[:turn % len(libraries)]:
                job = {"library": lib, "dataset": d, "rows": rows, "task": task, "config": c, "threads": t,
                       "cats": [0, 1, 2] if kind == "categorical" else [], "cache": args.cache, "mode": mode}
                load = machine_load()
                started = time.perf_counter()
                proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)],
                                      capture_output=True, text=True, env=worker_env(args.omp_wait_policy))
                if proc.returncode != 0:
                    tail = (proc.stderr.strip().splitlines() or ["exit " + str(proc.returncode)])[-1]
                    result = {"error": tail}
                else:
                    result = json.loads(proc.stdout.strip().splitlines()[-1])
                result["load"] = load
                runs.setdefault((d, c, t, lib), []).append(result)
                print(f"  {d}/{c}/{t}t {lib} run {turn + 1}: {time.perf_counter() - started:.1f}s "
                      f"(load {load:.1f})", flush=True)
    results = {k: summarise(v) for k, v in runs.items()}
    loads = [r["load"] for v in runs.values() for r in v]
    worst = max(loads, default=0.0)
    unreliable = worst > load_limit()
    print()
    print(f"## Race results: median [min-max] of {args.repeat} runs; ratios of medians, velmarind / peer "
          "(below 1 means velmarind is faster or smaller)")
    print(f"CPUs busy with other work before the runs: {min(loads, default=0.0):.1f} to {worst:.1f} "
          f"(limit {load_limit():.1f})")
    if unreliable:
        print(f"* UNRELIABLE: runs started with up to {worst:.1f} CPUs busy, above {load_limit():.1f} "
              "(a quarter of the CPUs); every figure below is marked and none should be quoted")
    print(report(results, configs, unreliable))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"unreliable": unreliable, "load_limit": load_limit(), "wait_policy": args.omp_wait_policy,
                       "runs": {"/".join(map(str, k)): v for k, v in runs.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
