#pragma once
// Objects that repeat a member name: which member stands where. Shared by the writer of kept
// values and the maps of kept members, so that both treat a repeated name the same way.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace quillmar::types::json {

constexpr uint32_t kDropped = UINT32_MAX;

// `name_at(i)` gives the name of member i of an object's `count` members, in document order.
// Returns false, leaving `source` untouched, when every name is distinct: the common case,
// checked without allocating for small objects. Otherwise `source[i]` is, for the first member
// of each name, the index of that name's last member (whose value is written in that place),
// and kDropped for every later member of the name.
template <class NameAt>
bool plan_repeated_names(size_t count, NameAt name_at, std::vector<uint32_t>& source) {
  // Up to this many members, comparing every pair is cheaper than sorting.
  constexpr size_t kCompareAll = 16;
  if (count < 2) return false;
  if (count <= kCompareAll) {
    bool repeated = false;
    for (size_t i = 1; i < count && !repeated; ++i) {
      const std::string_view name = name_at(i);
      for (size_t j = 0; j < i && !repeated; ++j) repeated = name_at(j) == name;
    }
    if (!repeated) return false;
  }
  // Indices by name, in document order within a name. The scratch list is this thread's own
  // and is not used across calls.
  thread_local std::vector<uint32_t> order;
  order.resize(count);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = name_at(a).compare(name_at(b));
    return c < 0 || (c == 0 && a < b);
  });
  bool repeated = false;
  for (size_t k = 1; k < count && !repeated; ++k) repeated = name_at(order[k]) == name_at(order[k - 1]);
  if (!repeated) return false;
  source.assign(count, kDropped);
  for (size_t k = 0; k < count;) {
    size_t end = k + 1;
    while (end < count && name_at(order[end]) == name_at(order[k])) ++end;
    source[order[k]] = order[end - 1];
    k = end;
  }
  return true;
}

}  // namespace quillmar::types::json
