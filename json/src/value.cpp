/*
 * Members stay in the order they were added and are looked up by linear scan.
 */
#include "corvane/json/value.hpp"

namespace corvane::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// No check for an existing key: a duplicate is appended, and find keeps returning the earlier one.
Value& Object::emplace(std::string key, Value value) {
  return members_.emplace_back(std::move(key), std::move(value)).second;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // The sign is tested before the cast, or -1 would equal 2^64 - 1.
  if (a.kind() == K::integer && b.kind() == K::unsigned_integer) {
    return a.as_int64() >= 0 && static_cast<std::uint64_t>(a.as_int64()) == b.as_uint64();
  }
  if (a.kind() == K::unsigned_integer && b.kind() == K::integer) return b == a;
  return a.data_ == b.data_;
}

}  // namespace corvane::json
