/*
 * Runs the loss-guided queue. A `MaxHeap` of (priority, node id) references decides pop order, and
 * `slots_` holds each queued entry by id. Three sets track the expandable entries: `top_` and
 * `rest_` split them at `budget_`, and `unexpanded_` lists those still able to get a lookahead.
 * `push` and `pop` keep the heap, slots and sets in step. `release_unreachable` must be told the
 * splits still to go before it can free anything.
 */
#include "tree/builder/lossguide_queue.h"

#include <iterator>

#include "data/float_order.h"
#include "error/invariant.h"

namespace velmarind::tree::builder {

// Fails the invariant check instead of inserting, so only ids pushed and not yet popped may be
// passed.
LossguideQueue::Slot& LossguideQueue::slot(std::size_t id) {
  auto it = slots_.find(id);
  VELMARIND_CHECK(it != slots_.end(), "a queued node id has its entry");
  return it->second;
}

void LossguideQueue::order_insert(const Ref& r) {
  top_.insert(r);
  // Keeps `top_` no longer than `budget_` by demoting its smallest (priority, id) pair; while
  // `budget_` is still its initial maximum, nothing moves.
  if (top_.size() > budget_) rest_.insert(top_.extract(top_.begin()));
}

void LossguideQueue::order_erase(const Ref& r) {
  if (top_.erase(r) != 0) {
    // Removing from `top_` promotes the largest pair of `rest_`, so `top_` again holds the best
    // entries still ordered.
    if (!rest_.empty()) top_.insert(rest_.extract(std::prev(rest_.end())));
  } else {
    rest_.erase(r);
  }
  unexpanded_.erase(r);
}

void LossguideQueue::push(NodeEntry e, bool expandable) {
  // `store_expansion` rebuilds this same reference from `best.loss_chg`, so it finds the entry in
  // `unexpanded_` only if that loss change has not changed since the push.
  const Ref r{data::signed_total_order_key(e.best.loss_chg), e.id};
  if (expandable) {
    order_insert(r);
    if (!e.hist.empty()) unexpanded_.insert(r);
  }
  const bool fresh = slots_.emplace(e.id, Slot{std::move(e), expandable, nullptr}).second;
  VELMARIND_CHECK(fresh, "a node is queued once");
  heap_.push(r);
}

LossguideQueue::Popped LossguideQueue::pop() {
  const Ref r = heap_.pop();
  auto node = slots_.extract(r.second);
  VELMARIND_CHECK(!node.empty(), "a queued node id has its entry");
  Slot& s = node.mapped();
  // A released entry is in neither `top_` nor `rest_`, so this erase finds it in neither set and
  // promotes nothing.
  if (s.expandable) order_erase(r);
  return Popped{std::move(s.entry), s.expandable, std::move(s.expansion)};
}

void LossguideQueue::cancel_expansions() noexcept {
  for (auto& [id, s] : slots_) {
    if (s.expansion) s.expansion->children.cancel();
  }
}

std::vector<NodeEntry> LossguideQueue::take_all() {
  std::vector<NodeEntry> out;
  out.reserve(heap_.size());
  for (const Ref& r : heap_.array()) {
    Slot& s = slot(r.second);
    s.expansion.reset();  // before the entry's rows may go
    out.push_back(std::move(s.entry));
  }
  heap_.array().clear();
  slots_.clear();
  top_.clear();
  rest_.clear();
  unexpanded_.clear();
  return out;
}

std::vector<NodeEntry*> LossguideQueue::lookahead_candidates(std::size_t n) {
  std::vector<NodeEntry*> out;
  for (auto it = unexpanded_.rbegin(); it != unexpanded_.rend() && out.size() < n; ++it)
    out.push_back(&slot(it->second).entry);
  return out;
}

void LossguideQueue::store_expansion(std::size_t id, std::unique_ptr<Lookahead> children) {
  Slot& s = slot(id);
  unexpanded_.erase(Ref{data::signed_total_order_key(s.entry.best.loss_chg), id});
  s.expansion = std::move(children);
}

std::vector<std::unique_ptr<Lookahead>> LossguideQueue::release_unreachable(std::size_t budget_left) {
  std::vector<std::unique_ptr<Lookahead>> dropped;
  budget_ = budget_left;
  while (top_.size() > budget_) rest_.insert(top_.extract(top_.begin()));
  if (budget_ == 0 || top_.size() < budget_) return dropped;
  // Example: budget 2, `top_` = {(5,a),(9,b)}, `rest_` = {(3,c),(5,d)}. The cutoff is 5, so c is
  // released, while d, not strictly outranked, keeps its histogram.
  const std::int64_t cutoff = top_.begin()->first;  // the budget_left-th best priority
  while (!rest_.empty() && rest_.begin()->first < cutoff) {
    const Ref r = *rest_.begin();
    rest_.erase(rest_.begin());
    unexpanded_.erase(r);
    Slot& s = slot(r.second);
    // Assigning a fresh vector frees the storage. The slot stays in `slots_` and the heap, so the
    // entry is still popped later.
    s.entry.hist = std::vector<GradStats>();
    s.entry.quant.reset();
    if (s.expansion) dropped.push_back(std::move(s.expansion));
  }
  return dropped;
}

}  // namespace velmarind::tree::builder
