// JSON reader and writer throughput on a generated document of numeric
// arrays (~100 MB): rows of floats and integers with a fixed seed, as model
// documents and data exports look. Prints MB/s for three parses and three
// compact writes of the parsed tree. Optional argument: size in MB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

std::string make_document(std::size_t target_bytes) {
  std::mt19937_64 rng(20240601);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::uniform_int_distribution<int> small(-100000, 1000000);
  std::uniform_int_distribution<int> shape(0, 9);
  velmarind::json::Writer w = velmarind::json::Writer::compact();
  w.begin_array();
  std::size_t rows = 0;
  while (w.text().size() < target_bytes) {
    w.begin_array();
    for (int i = 0; i < 64; ++i) {
      const int s = shape(rng);
      if (s < 5) {
        w.value(normal(rng));  // f32 digits, e.g. -1.2345678
      } else if (s < 7) {
        w.value(static_cast<double>(normal(rng)) * 1e-3);  // f64 digits
      } else {
        w.value(small(rng));
      }
    }
    w.end_array();
    ++rows;
  }
  w.end_array();
  std::fprintf(stderr, "document: %zu rows, %.1f MB\n", rows, static_cast<double>(w.text().size()) / 1e6);
  return w.take();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100;
  const std::string doc = make_document(mb * 1000 * 1000);
  const double size_mb = static_cast<double>(doc.size()) / 1e6;
  double best_parse = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    velmarind::json::Value v = velmarind::json::parse(doc);
    const double parse_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::string text = velmarind::json::write(v);
    const double write_s = seconds_since(t0);
    std::printf("run %d: parse %.0f MB/s (%.3f s), write %.0f MB/s (%.3f s)\n", run + 1, size_mb / parse_s, parse_s,
                static_cast<double>(text.size()) / 1e6 / write_s, write_s);
    if (size_mb / parse_s > best_parse) best_parse = size_mb / parse_s;
  }
  std::printf("best parse: %.0f MB/s\n", best_parse);
  return 0;
}
