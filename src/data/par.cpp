/*
 * Reports a pool of one thread for every caller.
 */
#include "data/par.h"

namespace velmarind::data::par {

std::size_t threads() { return 1; }

}  // namespace velmarind::data::par
