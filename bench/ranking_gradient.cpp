// One gradient call of each ranking objective over 10,000 queries of 100
// rows (k = 32), at 1 thread and at the CPU count of the affinity mask
// (VELMARIND_NUM_THREADS overrides it): best of five calls, with the time
// per formed pair (LambdaMART) and per row. Then one boosting round of
// rank:ndcg (depth 6, 256 bins) on the same rows with 16 features, as the
// time of 6 rounds less that of 1 round, over 5; the target is a LambdaMART
// gradient call under a tenth of such a round. Not a test.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench ranking_gradient
//   build/bench/ranking_gradient [queries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "objective/ranking.h"
#include "objective/xendcg.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "training/api.h"

using namespace velmarind;

namespace {

constexpr std::size_t ROWS_PER_QUERY = 100;
constexpr std::uint64_t K = 32;
constexpr std::size_t FEATURES = 16;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The pairs LambdaMART forms: each of the first k positions of a query's
// predicted order with every later position of another label.
std::size_t formed_pairs(const std::vector<float>& preds, const std::vector<float>& labels, std::size_t queries) {
  std::size_t pairs = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const std::size_t start = q * ROWS_PER_QUERY;
    std::vector<std::size_t> order(ROWS_PER_QUERY);
    for (std::size_t i = 0; i < ROWS_PER_QUERY; ++i) order[i] = start + i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return preds[a] > preds[b]; });
    for (std::size_t i = 0; i < std::min<std::size_t>(K, ROWS_PER_QUERY); ++i) {
      for (std::size_t j = i + 1; j < ROWS_PER_QUERY; ++j) pairs += labels[order[i]] != labels[order[j]];
    }
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t queries = 10'000;
  if (argc > 1) {
    char* end = nullptr;
    queries = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || queries < 2 || queries > 1'000'000) {
      std::fprintf(stderr, "usage: %s [queries, default 10000]\n", argv[0]);
      return 2;
    }
  }
  const std::size_t n = queries * ROWS_PER_QUERY;
  std::vector<float> values(n * FEATURES), preds(n), graded(n), binary(n);
  rng::Rng r(1);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < n; ++i) {
    double score = 0.0;
    for (std::size_t c = 0; c < FEATURES; ++c) {
      const double z = r.normal(spare);
      values[i * FEATURES + c] = static_cast<float>(z);
      if (c < 4) score += z / static_cast<double>(c + 1);
    }
    score += 0.5 * r.normal(spare);
    graded[i] = static_cast<float>(std::clamp(std::floor(score + 2.5), 0.0, 4.0));
    binary[i] = score > 0.5 ? 1.0f : 0.0f;
    preds[i] = static_cast<float>(0.3 * score + 0.2 * r.normal(spare));
  }
  data::GroupInfo groups;
  for (std::size_t q = 0; q <= queries; ++q) groups.offsets.push_back(q * ROWS_PER_QUERY);
  const std::size_t graded_pairs = formed_pairs(preds, graded, queries);
  const std::size_t binary_pairs = formed_pairs(preds, binary, queries);
  std::printf("%zu queries of %zu rows, k = %llu: %zu pairs (graded labels), %zu pairs (0/1 labels)\n", queries,
              ROWS_PER_QUERY, static_cast<unsigned long long>(K), graded_pairs, binary_pairs);

  const objective::LambdaMart pairwise(K, objective::LambdaMartKind::Pairwise);
  const objective::LambdaMart ndcg(K, objective::LambdaMartKind::Ndcg);
  const objective::LambdaMart map(K, objective::LambdaMartKind::Map);
  const objective::Xendcg xendcg(0);
  const struct {
    const objective::Loss* loss;
    const std::vector<float>* labels;
    std::size_t pairs;
  } cases[] = {{&pairwise, &graded, graded_pairs},
               {&ndcg, &graded, graded_pairs},
               {&map, &binary, binary_pairs},
               {&xendcg, &graded, 0}};
  std::vector<objective::GradPair> out(n);
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    parallel::ThreadPool pool(threads);
    for (const auto& c : cases) {
      data::MetaInfo info;
      info.n_rows = n;
      info.labels = std::span<const float>(*c.labels);
      info.groups = &groups;
      double best = 1e300;
      for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        pool.install([&] { c.loss->gradient_info_at(preds, info, out, 1); });
        best = std::min(best, ms_since(t0));
      }
      std::printf("threads %2zu %-14s %8.2f ms  %6.2f ns per row", threads, c.loss->name().c_str(), best,
                  best * 1e6 / static_cast<double>(n));
      if (c.pairs) std::printf("  %6.2f ns per pair", best * 1e6 / static_cast<double>(c.pairs));
      std::printf("\n");
    }
  }

  // One boosting round on the same rows.
  const data::DMatrix train = data::DMatrix::from_dense_vec(std::move(values), n, FEATURES)
                                  .with_label_matrix(graded, 1)
                                  .with_group_sizes(groups.sizes());
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    const std::string text =
        R"({"objective": "rank:ndcg", "max_depth": 6, "max_bin": 256, "nthread": )" + std::to_string(threads) + "}";
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(text));
    double ms[2] = {0.0, 0.0};
    const std::size_t rounds[2] = {1, 6};
    for (int i = 0; i < 2; ++i) {
      training::Trainer t(p, train, rounds[i]);
      const auto t0 = std::chrono::steady_clock::now();
      std::move(t).train();
      ms[i] = ms_since(t0);
    }
    std::printf("threads %2zu rank:ndcg round (depth 6): %8.2f ms\n", threads, (ms[1] - ms[0]) / 5.0);
  }
  return 0;
}
