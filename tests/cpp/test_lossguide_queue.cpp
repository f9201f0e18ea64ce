// The loss-guided queue against a plain model of it: the same pop order as
// a heap of the entries themselves, and the same entries released as a
// scan of the whole queue after every split would release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "data/float_order.h"
#include "tree/builder/entry_heap.h"
#include "tree/builder/lossguide_queue.h"

namespace velmarind::tree::builder {
namespace {

struct Model {
  std::size_t id;
  double priority;
  bool expandable;
  bool hist;
  bool expanded = false;
};
struct ModelKey {
  std::int64_t operator()(const Model& m) const noexcept { return data::signed_total_order_key(m.priority); }
};

NodeEntry entry(const Model& m) {
  NodeEntry e;
  e.id = m.id;
  e.best.loss_chg = m.priority;
  if (m.hist) e.hist.assign(1, GradStats{});
  return e;
}

// What a scan of the whole queue releases with `budget` splits to go: the
// expandable entries below the budget-th best expandable priority.
void model_release(MaxHeap<Model, ModelKey>& heap, std::size_t budget) {
  std::vector<std::int64_t> keys;
  for (const Model& m : heap.array())
    if (m.expandable) keys.push_back(ModelKey{}(m));
  if (budget == 0 || keys.size() < budget) return;
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(budget - 1), keys.end(),
                   std::greater<>());
  for (Model& m : heap.array()) {
    if (m.expandable && ModelKey{}(m) < keys[budget - 1]) m.hist = m.expanded = false;
  }
}

TEST(LossguideQueue, MatchesAScanOfTheWholeQueue) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    // Few distinct priorities, so that ties are common.
    auto priority = [&] { return static_cast<double>(rng() % 6) - 1.0; };
    const std::size_t leaf_budget = 20 + rng() % 60;
    LossguideQueue queue;
    MaxHeap<Model, ModelKey> model;
    std::size_t next_id = 0;
    auto push = [&](bool expandable) {
      const Model m{next_id++, priority(), expandable, expandable};
      queue.push(entry(m), expandable);
      model.push(m);
    };
    push(true);
    for (std::size_t leaves = 1; leaves < leaf_budget;) {
      if (model.empty()) break;
      const Model want = model.pop();
      LossguideQueue::Popped got = queue.pop();
      ASSERT_EQ(got.entry.id, want.id) << "seed " << seed;
      ASSERT_EQ(got.expandable, want.expandable);
      ASSERT_EQ(!got.entry.hist.empty(), want.hist) << "seed " << seed << " id " << want.id;
      ASSERT_EQ(got.expansion != nullptr, want.expanded);
      if (!want.expandable) continue;
      for (int c = 0; c < 2; ++c) push(rng() % 5 != 0);
      ++leaves;
      if (leaves >= leaf_budget) break;
      queue.release_unreachable(leaf_budget - leaves);
      model_release(model, leaf_budget - leaves);
      // Lookahead takes the best entries holding a histogram and no
      // expansion, best first.
      std::vector<std::int64_t> eligible;
      for (const Model& m : model.array())
        if (m.expandable && m.hist && !m.expanded) eligible.push_back(ModelKey{}(m));
      std::sort(eligible.begin(), eligible.end(), std::greater<>());
      const std::vector<NodeEntry*> candidates = queue.lookahead_candidates(3);
      ASSERT_EQ(candidates.size(), std::min<std::size_t>(3, eligible.size()));
      for (std::size_t i = 0; i < candidates.size(); ++i)
        EXPECT_EQ(data::signed_total_order_key(candidates[i]->best.loss_chg), eligible[i]);
      if (!candidates.empty() && rng() % 2 == 0) {
        const std::size_t id = candidates[0]->id;
        candidates[0]->hist.clear();  // the histogram goes into the expansion
        queue.store_expansion(id, std::make_unique<Lookahead>());
        for (Model& m : model.array())
          if (m.id == id) m.hist = false, m.expanded = true;
      }
    }
    std::vector<std::size_t> rest;
    for (const Model& m : model.array()) rest.push_back(m.id);
    std::vector<std::size_t> got;
    for (const NodeEntry& e : queue.take_all()) got.push_back(e.id);
    EXPECT_EQ(got, rest) << "seed " << seed;
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace velmarind::tree::builder
