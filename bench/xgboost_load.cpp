// Load (and save) times of XGBoost learner documents: the best of several
// reads of each file given, through the JSON text reader or the UBJSON
// decoder by the file's extension (.json or .ubj); both include the
// structural validation. bench/xgboost_load.py makes a 1000-tree model with
// XGBoost, times XGBoost's own loading of it and runs this program.
//
//   xgboost_load <model.json> <model.ubj> ...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/boosted_model.h"
#include "model/xgboost/exchange.h"

using namespace velmarind;

namespace {

constexpr int RUNS = 7;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double best_of(F&& f) {
  double best = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xgboost_load <model.json|model.ubj> ...\n");
    return 2;
  }
  std::printf("| file | bytes | trees | load (ms) | save (ms) |\n|---|---|---|---|---|\n");
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    const model::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool text = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    try {
      model::BoostedModel m;
      const double load = best_of([&] {
        m = text ? model::xgboost::import_xgboost_json(bytes) : model::xgboost::import_xgboost_ubjson(bytes);
      });
      const double save = best_of([&] {
        const model::Bytes out =
            text ? model::xgboost::export_xgboost_json(m) : model::xgboost::export_xgboost_ubjson(m);
        if (out.empty()) std::abort();
      });
      std::printf("| %s | %zu | %zu | %.1f | %.1f |\n", path.c_str(), bytes.size(), m.trees().size(), load * 1e3,
                  save * 1e3);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
      return 1;
    }
  }
  return 0;
}
