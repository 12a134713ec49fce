/*
 * Maps a category code to its printed name by scanning a table checked at compile time.
 */
#include "log/categories.h"

#include <iterator>

namespace {

// A repeated code would leave its later row unreachable in the lookup.
constexpr bool codes_unique() {
  for (size_t i = 0; i < std::size(xalog_categories); ++i)
    for (size_t j = i + 1; j < std::size(xalog_categories); ++j)
      if (xalog_categories[i].code == xalog_categories[j].code) return false;
  return true;
}
static_assert(codes_unique(), "a log category occurs twice");

}  // namespace

const char *xalog_category_name(int32_t category) {
  for (const XALOG_CATEGORY &c : xalog_categories)
    if (c.code == category) return c.name;
  return "";
}
