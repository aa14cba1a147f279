/*
 * Members sit in one vector in order, and every lookup by name is a linear scan that stops at the
 * first match. Appended members with repeated names therefore need the merge first, or lookups see
 * the earliest value instead of the last.
 */
#include "types/json_value.hpp"

#include "types/json_names.hpp"

#include <stdexcept>

namespace quillmar::types {

// The pointer goes into the vector, so adding or erasing members can invalidate it.
const JsonValue* JsonMap::find(std::string_view name) const {
  for (const auto& [key, value] : members_) {
    if (key == name) return &value;
  }
  return nullptr;
}

const JsonValue& JsonMap::at(std::string_view name) const {
  if (const JsonValue* value = find(name)) return *value;
  throw std::out_of_range("no kept member named " + std::string(name));
}

void JsonMap::insert_or_assign(std::string_view name, JsonValue value) {
  for (auto& [key, kept] : members_) {
    if (key == name) {
      kept = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::string(name), std::move(value));
}

bool JsonMap::erase(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == name) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

void JsonMap::merge_repeated_names() {
  thread_local std::vector<uint32_t> source;
  auto name_at = [this](size_t i) -> std::string_view { return members_[i].first; };
  // On false, `source` may still hold an earlier call's plan.
  if (!json::plan_repeated_names(members_.size(), name_at, source)) return;
  std::vector<Member> merged;
  merged.reserve(members_.size());
  // Names a, b, a give the plan {2, 1, kDropped}: a takes member 2's value, then b follows.
  for (size_t i = 0; i < members_.size(); ++i) {
    // A later member of the name is dropped, so its value can be moved to the first place.
    if (source[i] != json::kDropped) merged.emplace_back(std::move(members_[i].first), std::move(members_[source[i]].second));
  }
  members_ = std::move(merged);
}

}  // namespace quillmar::types
