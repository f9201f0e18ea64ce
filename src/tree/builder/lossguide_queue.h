// The queue of loss-guided growth, with every step logarithmic in its
// length.
//
// The heap orders (priority, node id) references with the fixed moves of
// `MaxHeap`, so the order among equal priorities is that of a heap of the
// entries themselves; the entries live in a table by node id. Beside the
// heap, the expandable queued entries are kept sorted:
//
// - `top_` holds the `budget` best of them (by priority, then node id) and
//   `rest_` the others still holding their histogram. With `budget` splits
//   to go, an entry that at least `budget` expandable queued entries
//   outrank strictly is never split (each of them is popped before it, and
//   each such pop is a split): its histogram and lookahead expansion are
//   released. The cut-off, the `budget`-th best priority, never falls (a
//   split pops the best entry and takes one from the budget; children only
//   raise it), so a released entry stays unreachable and leaves the order.
// - `unexpanded_` holds those still holding their histogram without a
//   lookahead expansion: the candidates of the next lookahead batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parallel/parallel.h"
#include "tree/builder/entry_heap.h"
#include "tree/builder/hist_builder.h"

namespace velmarind::tree::builder {

// A queued entry's children made ahead of its turn, possibly still being
// made by another worker: the split of a copy of the entry (which holds the
// entry's histogram; the rows stay with the queued entry, which must
// outlive the task) and the task dividing it.
struct Lookahead {
  PendingSplit split;
  parallel::AheadTask<std::pair<NodeEntry, NodeEntry>> children;
};

class LossguideQueue {
 public:
  struct Popped {
    NodeEntry entry;
    bool expandable = false;
    std::unique_ptr<Lookahead> expansion;  // its children, when made ahead
  };

  bool empty() const noexcept { return heap_.empty(); }

  // Queues an entry; `expandable` says whether it may still be split.
  void push(NodeEntry e, bool expandable);
  // Takes the entry of highest priority off the queue.
  Popped pop();
  // Cancels every lookahead expansion not started yet.
  void cancel_expansions() noexcept;
  // Every queued entry in the heap's array order; the queue is left empty
  // (lookahead expansions still running are waited for or cancelled).
  std::vector<NodeEntry> take_all();

  // Up to `n` of the best expandable queued entries that hold their
  // histogram and no expansion, best first. The pointers stay valid until
  // the next push or pop.
  std::vector<NodeEntry*> lookahead_candidates(std::size_t n);
  // Files the lookahead expansion of a queued entry (whose histogram
  // went into it).
  void store_expansion(std::size_t id, std::unique_ptr<Lookahead> children);

  // With `budget_left` splits to go, releases the histograms of the
  // entries that can no longer be split and returns their expansions (the
  // caller keeps those still running until they are done).
  std::vector<std::unique_ptr<Lookahead>> release_unreachable(std::size_t budget_left);

 private:
  using Ref = std::pair<std::int64_t, std::size_t>;  // (priority, node id)
  struct RefKey {
    std::int64_t operator()(const Ref& r) const noexcept { return r.first; }
  };
  struct Slot {
    NodeEntry entry;
    bool expandable = false;
    std::unique_ptr<Lookahead> expansion;
  };

  void order_insert(const Ref& r);
  void order_erase(const Ref& r);
  Slot& slot(std::size_t id);

  MaxHeap<Ref, RefKey> heap_;
  std::unordered_map<std::size_t, Slot> slots_;
  std::set<Ref> top_;
  std::set<Ref> rest_;
  std::set<Ref> unexpanded_;
  std::size_t budget_ = static_cast<std::size_t>(-1);
};

}  // namespace velmarind::tree::builder
