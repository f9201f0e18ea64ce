// The bridges through which the library calls Python during a run: the
// per-round hook, the custom objective and the custom metric. Each attaches
// to the interpreter for its call, records what the Python side raises in
// the run's failure slot and lets no error escape into the library; only
// the forced unwind of a finalising interpreter would pass (py.h), and
// interpreter_exit.h keeps finalisation from starting while a bridge is
// attached. Once the interpreter is exiting, a bridge stops the run instead
// of calling Python.
#pragma once

#include <cstddef>
#include <span>

#include "metric/metric.h"
#include "objective/custom.h"
#include "py.h"
#include "run_control.h"
#include "training/eval.h"

namespace velmarind::bindings::train {

// The Python callables of one run, borrowed by the bridges while attached
// to the interpreter and released by the calling thread after the run.
struct Callables {
  Ref on_round;
  Ref obj;
  Ref metric;

  void clear() noexcept {
    on_round = Ref();
    obj = Ref();
    metric = Ref();
  }
};

// The per-round hook of a run; true means stop after this round. Stops at
// once when the run is cancelled or has failed; else calls `on_round`
// (borrowed, kept alive by the calling thread; null: no Python callback)
// with the round's iteration and its (evaluation set, metric, value)
// tuples, attached to the interpreter. A truthy answer stops; an exception
// is recorded and stops.
bool round_hook(RunControl& run, PyObject* on_round, const training::RoundEval& eval);

// The custom objective: calls `py.obj` with the predictions (a matrix of
// `outputs` columns when there are several) and writes the returned
// gradients and hessians to `out`: two C-contiguous float32 arrays of any
// shape holding one value per prediction, read in C order (refused
// otherwise: "the custom objective returned {} gradients and {} hessians
// for {} predictions"). A failure is recorded and leaves `out`
// zero, as does a run that has failed already; a NaN or infinite gradient
// or hessian is a failure (invalid data on "gradients", naming the flat
// index of the first one).
void custom_objective(RunControl& run, const Callables& py, std::size_t outputs, std::span<const float> predictions,
                      std::span<data::GradPair> out);

// The custom metric: calls `py.metric` with the predictions, the labels
// (`label_columns` per row) and the weights or None. A failure is recorded
// and gives NaN, as does a run that has failed already.
double custom_metric(RunControl& run, const Callables& py, std::size_t label_columns,
                     std::span<const float> predictions, std::span<const float> labels, metric::Weights weights);

// Values as a new float32 array: one-dimensional for 0 or 1 columns, else
// (values / columns, columns) with a trailing partial row left out.
Ref rows_array(std::span<const float> values, std::size_t columns);

}  // namespace velmarind::bindings::train
