// Load times of LightGBM text models: the best of several imports of each
// file given, including the structural validation. bench/lightgbm_load.py
// makes a 500-tree model with LightGBM, times LightGBM's own loading of it
// and runs this program.
//
//   lightgbm_load <model.txt> ...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "model/boosted_model.h"
#include "model/lightgbm/import.h"

using namespace velmarind;

namespace {

constexpr int RUNS = 7;

template <class F>
double best_of(F&& f) {
  double best = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lightgbm_load <model.txt> ...\n");
    return 2;
  }
  std::printf("| file | bytes | trees | our load (ms) |\n|---|---|---|---|\n");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      model::BoostedModel m;
      const double load = best_of([&] { m = model::lightgbm::import_lightgbm_text(text); });
      std::printf("| %s | %zu | %zu | %.1f |\n", argv[i], text.size(), m.trees().size(), load * 1e3);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
      return 1;
    }
  }
  return 0;
}
