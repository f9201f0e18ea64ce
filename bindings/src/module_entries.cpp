/*
 * Holds the module's fixed list of attribute names and factories, and a helper that turns a static
 * method definition into a module function. Start-up walks the list in order: each factory gets
 * the module and returns either a class type object or a new function object, which is then added
 * under the entry's name. The list is a function-local static built on the first call, so every
 * call returns the same vector, and its order is the order in which the module gains its
 * attributes.
 */
#include "module_entries.h"

#include "booster.h"
#include "compact.h"
#include "conformal.h"
#include "cv.h"
#include "diffusion.h"
#include "distributions.h"
#include "dmatrix.h"
#include "ebm.h"
#include "ebm_inference.h"
#include "forest.h"
#include "gpu.h"
#include "inference.h"
#include "online.h"
#include "params.h"
#include "refit.h"
#include "target_stats.h"
#include "train.h"

namespace velmarind::bindings {

// Builds a function with no self object whose module attribute is the module's name; the local
// name reference is dropped on return, once the function object holds its own.
Ref module_function(PyMethodDef* def, PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  return Ref::steal(PyCFunction_NewEx(def, nullptr, name.get()));
}

// Each name must be unique, because start-up adds every entry to the same module.
const std::vector<ModuleEntry>& module_entries() {
  // Classes and functions join this list, in their fixed place, as they
  // are built.
  static const std::vector<ModuleEntry> entries = {
      {"DMatrix", &dmatrix::make_class},
      {"Params", &params::make_class},
      {"Booster", &booster::make_class},
      {"CompactModel", &compact::make_class},
      {"Distributions", &distributions::make_class},
      {"GpuModel", &gpu::make_class},
      {"SplitConformal", &conformal::make_split_class},
      {"ConformalizedQuantile", &conformal::make_quantile_class},
      {"OnlineModel", &online::make_model_class},
      {"OnlineParams", &online::make_params_class},
      {"BoulevardInference", &inference::make_boulevard_class},
      {"honest_refit", &refit::make_function},
      {"TermShape", &ebm::make_term_shape_class},
      {"EbmInference", &ebm_inference::make_class},
      {"shape_functions", &ebm::make_shape_functions},
      {"DiffusionParams", &diffusion::make_params_class},
      {"DiffusionModel", &diffusion::make_model_class},
      {"ForestParams", &forest::make_params_class},
      {"ForestModel", &forest::make_model_class},
      {"OrderedTargetEncoder", &target_stats::make_ordered_class},
      {"FittedTargetEncoder", &target_stats::make_fitted_class},
      {"train", &train::make_function},
      {"train_with_budget", &cv::make_train_with_budget},
      {"cv", &cv::make_cv},
      {"cv_refit", &cv::make_cv_refit},
      {"k_fold", &cv::make_k_fold},
      {"forward_chaining", &cv::make_forward_chaining},
      {"purged_forward", &cv::make_purged_forward},
      {"samples_mean", &diffusion::make_samples_mean},
      {"samples_quantiles", &diffusion::make_samples_quantiles},
      {"samples_crps", &diffusion::make_samples_crps},
  };
  return entries;
}

}  // namespace velmarind::bindings
