// The stages of a Boulevard EBM: the record lists its main terms before its
// pairs, and its trees are whole rounds of the main terms (one tree per term
// in term order) followed by whole rounds of the pairs.
#include <string>

#include "model/records.h"

namespace velmarind::model {

std::vector<ebm::Stage> EbmInfo::stages() const {
  std::size_t mains = 0;
  while (mains < terms.size() && terms[mains].size() == 1) ++mains;
  for (std::size_t k = mains; k < terms.size(); ++k) {
    if (terms[k].size() == 1) throw invalid_ebm_record("a Boulevard EBM lists its main terms before its pairs");
  }
  struct Candidate {
    std::size_t begin;
    std::size_t end;
    std::size_t index;
  };
  const Candidate candidates[] = {{0, mains, 0}, {mains, terms.size(), 1}};
  std::vector<ebm::Stage> out;
  std::size_t e = 0;
  for (const Candidate& c : candidates) {
    if (c.begin == c.end) continue;
    const std::size_t t = c.end - c.begin;
    std::size_t m = 0;
    while (e + m < tree_terms.size() && tree_terms[e + m] >= c.begin && tree_terms[e + m] < c.end) ++m;
    bool whole = m % t == 0;
    for (std::size_t j = 0; whole && j < m; ++j) whole = tree_terms[e + j] == c.begin + j % t;
    if (!whole) {
      throw invalid_ebm_record("a Boulevard EBM stage must hold whole rounds of its " + std::to_string(t) +
                               " terms in term order");
    }
    out.push_back(ebm::Stage{c.begin, c.end, e, e + m, c.index, m / t});
    e += m;
  }
  if (e != tree_terms.size())
    throw invalid_ebm_record("a Boulevard EBM's trees must be its main stage, then its pair stage");
  return out;
}

}  // namespace velmarind::model
