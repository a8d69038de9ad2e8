// Fuzz target: the persistent collections beside std models. The input is a
// sequence of operations on maps, sets and vectors of several entry sizes
// (from 32 entries a leaf down to two), each operation applied to the
// collection and to its model alike. After every step the collection equals
// its model, walked both ways, and its tree is well formed; every copy taken
// earlier still equals the model it was taken with, whichever of the two was
// changed since (walked forward after every step, both ways and its tree
// checked once the input is through). Keys and values count their instances, so that when an
// input is through nothing is left alive (and ASan sees one freed twice).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/persistent/vector.hpp"

namespace {

namespace persistent = corvane::persistent;

// Entries and copies a collection holds at most, so that a run stays fast;
// enough for trees three levels high even with 32 entries a leaf.
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxCopies = 5;
constexpr std::size_t kMaxRun = 400;
constexpr std::size_t kMaxSteps = 300;

long live = 0;  // counted keys and values alive

// What a change that fails throws.
struct Refused {};

[[noreturn]] void fail(const char* family, std::size_t step, const char* what) {
  std::fprintf(stderr, "persistent %s, step %zu: %s\n", family, step, what);
  std::abort();
}

// A small int key, counted.
struct Int {
  explicit Int(int v) : value(v) { ++live; }
  Int(const Int& other) : value(other.value) { ++live; }
  Int(Int&& other) noexcept : value(other.value) { ++live; }
  Int& operator=(const Int&) = default;
  Int& operator=(Int&&) noexcept = default;
  ~Int() { --live; }
  friend bool operator<(const Int& a, const Int& b) { return a.value < b.value; }
  friend bool operator==(const Int& a, const Int& b) { return a.value == b.value; }
  int model() const { return value; }
  int value;
};

// A text key, counted; texts run from empty to a few hundred bytes.
struct Text {
  explicit Text(std::string t) : text(std::move(t)) { ++live; }
  Text(const Text& other) : text(other.text) { ++live; }
  Text(Text&& other) noexcept : text(std::move(other.text)) { ++live; }
  Text& operator=(const Text&) = default;
  Text& operator=(Text&&) noexcept = default;
  ~Text() { --live; }
  friend bool operator<(const Text& a, const Text& b) { return a.text < b.text; }
  friend bool operator==(const Text& a, const Text& b) { return a.text == b.text; }
  const std::string& model() const { return text; }
  std::string text;
};

// A value of `Pad` bytes beyond its number, counted; the pad repeats the
// number, so that a value torn by a bad move or copy shows.
template <std::size_t Pad>
struct Value {
  explicit Value(int v) : value(v) {
    pad.fill(static_cast<char>(v));
    ++live;
  }
  Value(const Value& other) : value(other.value), pad(other.pad) { ++live; }
  Value(Value&& other) noexcept : value(other.value), pad(other.pad) { ++live; }
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() { --live; }
  friend bool operator==(const Value& a, const Value& b) { return a.value == b.value && a.pad == b.pad; }
  // The pad's ends and middle: checking every byte made most of a run's time.
  bool holds(int v) const {
    const char c = static_cast<char>(v);
    return value == v && pad.front() == c && pad[Pad / 2] == c && pad.back() == c;
  }
  int value;
  std::array<char, Pad> pad;
};
template <>
struct Value<0> {
  explicit Value(int v) : value(v) { ++live; }
  Value(const Value& other) : value(other.value) { ++live; }
  Value(Value&& other) noexcept : value(other.value) { ++live; }
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() { --live; }
  friend bool operator==(const Value& a, const Value& b) { return a.value == b.value; }
  bool holds(int v) const { return value == v; }
  int value;
};

// The input, read from the front; past its end every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t number() { return static_cast<std::size_t>(byte()) | static_cast<std::size_t>(byte()) << 8; }
  // Below `n` (n > 0).
  std::size_t below(std::size_t n) { return number() % n; }
  // A count from 1 to `most`: mostly a few, sometimes many, so that most
  // runs stay small and fast while some grow trees three levels high.
  std::size_t amount(std::size_t most) {
    const std::uint8_t b = byte();
    return b < 0xf0 ? b % 16 + 1 : below(most) + 1;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Keys as the models hold them, made from the input: ints in a small range,
// texts of a length class (short, medium, just under and over 192 bytes, or
// long) and a number, so that texts sharing long prefixes order by their
// tails. `after` gives the key some places after another, for runs in order.
struct IntKeys {
  using Key = Int;
  using Model = int;
  static Model make(Input& in) { return static_cast<int>(in.below(4096)) - 64; }
  static Model ordinal_from(Input& in) { return make(in); }
  static Model after(Model base, int n) { return base + n; }
};
struct TextKeys {
  using Key = Text;
  using Model = std::string;
  static Model make(Input& in) {
    const std::size_t lengths[] = {0, 1, 7, 30, 185, 193, 250};
    const std::size_t length = lengths[in.byte() % std::size(lengths)];
    return spelled(length, static_cast<int>(in.below(1500)));
  }
  static Model ordinal_from(Input& in) { return make(in); }
  // The key `n` places after `base` among keys of its length class.
  static Model after(const Model& base, int n) {
    const std::size_t length = base.size() >= 4 ? base.size() - 4 : 0;
    int number = 0;
    for (std::size_t i = length; i < base.size(); ++i) number = number * 10 + (base[i] - '0');
    return spelled(length, number + n);
  }
  static Model spelled(std::size_t length, int number) {
    std::string text(length, 'k');
    const std::string digits = std::to_string(10000 + number % 10000).substr(1);
    return text + digits;
  }
};

// What every family of collections keeps: the collection it changes, its
// model, and the copies taken with theirs. `Derived` says what a step does
// and, in `same`, whether an element equals its model's.
template <class Derived, class Collection, class Model>
class Family {
 public:
  explicit Family(const char* name) : name_(name) {}

  // Every copy, walked both ways and its tree checked, once the input is through.
  void finish() const {
    for (const auto& [copy, model] : copies_) check(copy, model, true);
  }

 protected:
  void check_all() const {
    check(current_, model_, true);
    for (const auto& [copy, model] : copies_) check(copy, model, false);
    for (const auto& [copy, model] : copies_) {
      if ((copy == current_) != (model == model_)) fail(name_, step_, "a copy compares otherwise");
    }
  }

  // Takes a copy, or changes a copy from now on (the collection kept as a
  // copy in its place), goes back to one, or drops one.
  void copies(Input& in) {
    const std::uint8_t what = in.byte() % 4;
    if (what == 0 || copies_.empty()) {
      if (copies_.size() < kMaxCopies) copies_.emplace_back(current_, model_);
      return;
    }
    const std::size_t i = in.below(copies_.size());
    if (what == 1) {
      std::swap(current_, copies_[i].first);
      std::swap(model_, copies_[i].second);
    } else if (what == 2) {
      current_ = copies_[i].first;
      model_ = copies_[i].second;
    } else {
      copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // The collection equals the model walked forward; when `thorough`, also
  // walked back, and its tree is well formed.
  void check(const Collection& collection, const Model& model, bool thorough) const {
    if (collection.size() != model.size() || collection.empty() != model.empty()) fail(name_, step_, "sizes differ");
    if (!std::equal(collection.begin(), collection.end(), model.begin(), model.end(), Derived::same)) {
      fail(name_, step_, "a forward walk differs");
    }
    if (!thorough) return;
    std::size_t height = 0;
    if (!persistent::detail::Inspect::well_formed(collection, height)) {
      fail(name_, step_, "the tree is not well formed");
    }
    auto back = collection.end();
    for (auto r = model.rbegin(); r != model.rend(); ++r) {
      if (back == collection.begin()) fail(name_, step_, "a backward walk ends early");
      if (!Derived::same(*--back, *r)) fail(name_, step_, "a backward walk differs");
    }
    if (back != collection.begin()) fail(name_, step_, "a backward walk goes on past the first element");
  }

  const char* name_;
  std::size_t step_ = 0;
  Collection current_;
  Model model_;
  std::vector<std::pair<Collection, Model>> copies_;
};

// ---- Maps ----

template <class Keys, std::size_t Pad>
class MapFamily
    : public Family<MapFamily<Keys, Pad>, persistent::Map<typename Keys::Key, Value<Pad>>,
                    std::map<typename Keys::Model, int>> {
  using Base = Family<MapFamily<Keys, Pad>, persistent::Map<typename Keys::Key, Value<Pad>>,
                      std::map<typename Keys::Model, int>>;
  friend Base;

 public:
  using K = typename Keys::Key;
  using MK = typename Keys::Model;
  using V = Value<Pad>;
  using Collection = persistent::Map<K, V>;
  using Model = std::map<MK, int>;

  using Base::Base;

  void step(Input& in, std::size_t step) {
    step_ = step;
    switch (in.byte() % 15) {
      case 0:
      case 1: {  // set a new or present key
        const MK key = pick_key(in);
        const int value = static_cast<int>(in.byte());
        if (model_.size() >= kMaxEntries && !model_.contains(key)) break;
        current_.set(K(key), V(value));
        model_[key] = value;
        break;
      }
      case 2: {  // erase a present key
        if (model_.empty()) break;
        const auto it = std::next(model_.begin(), static_cast<std::ptrdiff_t>(in.below(model_.size())));
        if (!current_.erase(K(it->first))) fail(name_, step_, "erase of a present key found nothing");
        model_.erase(it);
        break;
      }
      case 3: {  // erase a key that may be absent
        const MK key = Keys::make(in);
        if (current_.erase(K(key)) != (model_.erase(key) == 1)) fail(name_, step_, "erase answered otherwise");
        break;
      }
      case 4: {  // lookups
        const MK key = pick_key(in);
        const V* found = current_.find(K(key));
        const auto it = model_.find(key);
        if ((found != nullptr) != (it != model_.end())) fail(name_, step_, "find answered otherwise");
        if (found != nullptr && !found->holds(it->second)) fail(name_, step_, "find gave another value");
        if (current_.contains(K(key)) != (it != model_.end())) fail(name_, step_, "contains answered otherwise");
        break;
      }
      case 5:  // ordered queries
        ordered_queries(in);
        break;
      case 6: {  // update a present or absent key
        const MK key = pick_key(in);
        const int value = static_cast<int>(in.byte());
        const bool updated = current_.update(K(key), [value](V& v) { v = V(value); });
        const auto it = model_.find(key);
        if (updated != (it != model_.end())) fail(name_, step_, "update answered otherwise");
        if (it != model_.end()) it->second = value;
        break;
      }
      case 13: {  // update whose change throws after changing the value
        // Where no copy shares the entry the change stands, otherwise the map
        // keeps the old value: either may show, but no copy may see it.
        if (model_.empty()) break;
        const auto it = std::next(model_.begin(), static_cast<std::ptrdiff_t>(in.below(model_.size())));
        const int value = static_cast<int>(in.byte());
        try {
          current_.update(K(it->first), [value](V& v) {
            v = V(value);
            throw Refused{};
          });
          fail(name_, step_, "an update that threw returned");
        } catch (const Refused&) {
        }
        const V* now = current_.find(K(it->first));
        if (now == nullptr || !(now->holds(it->second) || now->holds(value))) {
          fail(name_, step_, "an update that threw left neither value");
        }
        it->second = now->value;
        break;
      }
      case 7: {  // a run of keys in order, ascending or descending
        const MK base = Keys::ordinal_from(in);
        const std::size_t n = in.amount(kMaxRun);
        const bool descending = in.byte() % 2 == 1;
        for (std::size_t i = 0; i < n && model_.size() < kMaxEntries; ++i) {
          const int offset = static_cast<int>(descending ? n - 1 - i : i);
          const MK key = Keys::after(base, offset);
          current_.set(K(key), V(offset & 0xFF));
          model_[key] = offset & 0xFF;
        }
        break;
      }
      case 8: {  // erase a run of positions
        if (model_.empty()) break;
        const std::size_t first = in.below(model_.size());
        const std::size_t n = std::min(in.amount(kMaxRun), model_.size() - first);
        const bool from_back = in.byte() % 2 == 1;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t at = from_back ? first + n - 1 - i : first;
          const auto it = std::next(model_.begin(), static_cast<std::ptrdiff_t>(at));
          if (!current_.erase(K(it->first))) fail(name_, step_, "erase of a present key found nothing");
          model_.erase(it);
        }
        break;
      }
      case 9: {  // build from entries, sorted or not, with repeats
        const std::size_t n = in.amount(kMaxEntries) - 1;
        const bool sorted = in.byte() % 2 == 0;
        std::vector<std::pair<K, V>> entries;
        Model model;
        MK key = Keys::ordinal_from(in);
        for (std::size_t i = 0; i < n; ++i) {
          if (sorted) {
            key = Keys::after(key, static_cast<int>(i % 3 == 0));
          } else {
            key = Keys::make(in);
          }
          const int value = static_cast<int>(i & 0xFF);
          entries.emplace_back(K(key), V(value));
          model[key] = value;
        }
        if (in.byte() % 2 == 0) {
          current_ = Collection::from_sorted(std::move(entries));
        } else {
          current_ = Collection::from_sorted(entries);
        }
        model_ = std::move(model);
        break;
      }
      case 14:
      case 10:
      case 11:
      case 12:
        copies(in);
        break;
      default:
        fail(name_, step_, "no such operation");
    }
    this->check_all();
  }

 private:
  using Base::copies;
  using Base::current_;
  using Base::model_;
  using Base::name_;
  using Base::step_;

  // A present key most of the time, otherwise any.
  MK pick_key(Input& in) {
    if (!model_.empty() && in.byte() % 3 != 0) {
      return std::next(model_.begin(), static_cast<std::ptrdiff_t>(in.below(model_.size())))->first;
    }
    return Keys::make(in);
  }

  void ordered_queries(Input& in) {
    const MK key = pick_key(in);
    const std::size_t rank = current_.rank(K(key));
    auto expected = model_.lower_bound(key);
    if (rank != static_cast<std::size_t>(std::distance(model_.begin(), expected))) fail(name_, step_, "rank differs");
    auto it = current_.lower_bound(K(key));
    // A few steps forward and back from the bound.
    const std::size_t forward = in.byte() % 4;
    for (std::size_t i = 0; i < forward && expected != model_.end(); ++i, ++it, ++expected) {
      if (it == current_.end() || !same(*it, *expected)) fail(name_, step_, "lower_bound walks forward otherwise");
    }
    if ((it == current_.end()) != (expected == model_.end())) fail(name_, step_, "lower_bound ends otherwise");
    const std::size_t back = in.byte() % 4;
    for (std::size_t i = 0; i < back && expected != model_.begin(); ++i) {
      --it;
      --expected;
      if (!same(*it, *expected)) fail(name_, step_, "lower_bound walks back otherwise");
    }
    if (!model_.empty()) {
      const std::size_t i = in.below(model_.size());
      if (!same(current_.nth(i), *std::next(model_.begin(), static_cast<std::ptrdiff_t>(i)))) {
        fail(name_, step_, "nth differs");
      }
    }
  }

  static bool same(const std::pair<K, V>& entry, const std::pair<const MK, int>& expected) {
    return entry.first.model() == expected.first && entry.second.holds(expected.second);
  }

};

// ---- Sets ----

template <class Keys>
class SetFamily : public Family<SetFamily<Keys>, persistent::Set<typename Keys::Key>, std::set<typename Keys::Model>> {
  using Base = Family<SetFamily<Keys>, persistent::Set<typename Keys::Key>, std::set<typename Keys::Model>>;
  friend Base;

 public:
  using K = typename Keys::Key;
  using MK = typename Keys::Model;
  using Collection = persistent::Set<K>;
  using Model = std::set<MK>;

  using Base::Base;

  void step(Input& in, std::size_t step) {
    step_ = step;
    switch (in.byte() % 10) {
      case 0:
      case 1: {  // insert a new or present key
        const MK key = pick_key(in);
        if (model_.size() >= kMaxEntries && !model_.contains(key)) break;
        if (current_.insert(K(key)) != model_.insert(key).second) fail(name_, step_, "insert answered otherwise");
        break;
      }
      case 2: {  // erase a present or absent key
        const MK key = pick_key(in);
        if (current_.erase(K(key)) != (model_.erase(key) == 1)) fail(name_, step_, "erase answered otherwise");
        break;
      }
      case 3: {  // lookups and ordered queries
        const MK key = pick_key(in);
        if (current_.contains(K(key)) != model_.contains(key)) fail(name_, step_, "contains answered otherwise");
        const auto expected = model_.lower_bound(key);
        if (current_.rank(K(key)) != static_cast<std::size_t>(std::distance(model_.begin(), expected))) {
          fail(name_, step_, "rank differs");
        }
        auto it = current_.lower_bound(K(key));
        if ((it == current_.end()) != (expected == model_.end())) fail(name_, step_, "lower_bound ends otherwise");
        if (expected != model_.end() && it->model() != *expected) fail(name_, step_, "lower_bound differs");
        if (expected != model_.begin() && (--it)->model() != *std::prev(expected)) {
          fail(name_, step_, "the key before lower_bound differs");
        }
        if (!model_.empty()) {
          const std::size_t i = in.below(model_.size());
          if (current_.nth(i).model() != *std::next(model_.begin(), static_cast<std::ptrdiff_t>(i))) {
            fail(name_, step_, "nth differs");
          }
        }
        break;
      }
      case 4: {  // a run of keys in order, ascending or descending
        const MK base = Keys::ordinal_from(in);
        const std::size_t n = in.amount(kMaxRun);
        const bool descending = in.byte() % 2 == 1;
        for (std::size_t i = 0; i < n && model_.size() < kMaxEntries; ++i) {
          const MK key = Keys::after(base, static_cast<int>(descending ? n - 1 - i : i));
          if (current_.insert(K(key)) != model_.insert(key).second) fail(name_, step_, "insert answered otherwise");
        }
        break;
      }
      case 5: {  // erase a run of positions
        if (model_.empty()) break;
        const std::size_t first = in.below(model_.size());
        const std::size_t n = std::min(in.amount(kMaxRun), model_.size() - first);
        for (std::size_t i = 0; i < n; ++i) {
          const auto it = std::next(model_.begin(), static_cast<std::ptrdiff_t>(first));
          if (!current_.erase(K(*it))) fail(name_, step_, "erase of a present key found nothing");
          model_.erase(it);
        }
        break;
      }
      case 6: {  // build from keys, sorted or not, with repeats
        const std::size_t n = in.amount(kMaxEntries) - 1;
        const bool sorted = in.byte() % 2 == 0;
        std::vector<K> keys;
        Model model;
        MK key = Keys::ordinal_from(in);
        for (std::size_t i = 0; i < n; ++i) {
          key = sorted ? Keys::after(key, static_cast<int>(i % 3 == 0)) : Keys::make(in);
          keys.emplace_back(key);
          model.insert(key);
        }
        current_ = Collection::from_sorted(std::move(keys));
        model_ = std::move(model);
        break;
      }
      default:
        copies(in);
    }
    this->check_all();
  }

 private:
  using Base::copies;
  using Base::current_;
  using Base::model_;
  using Base::name_;
  using Base::step_;

  MK pick_key(Input& in) {
    if (!model_.empty() && in.byte() % 3 != 0) {
      return *std::next(model_.begin(), static_cast<std::ptrdiff_t>(in.below(model_.size())));
    }
    return Keys::make(in);
  }

  static bool same(const K& key, const MK& expected) { return key.model() == expected; }

};

// ---- Vectors ----

template <std::size_t Pad>
class VectorFamily : public Family<VectorFamily<Pad>, persistent::Vector<Value<Pad>>, std::vector<int>> {
  using Base = Family<VectorFamily<Pad>, persistent::Vector<Value<Pad>>, std::vector<int>>;
  friend Base;

 public:
  using V = Value<Pad>;
  using Collection = persistent::Vector<V>;
  using Model = std::vector<int>;

  using Base::Base;

  void step(Input& in, std::size_t step) {
    step_ = step;
    switch (in.byte() % 13) {
      case 0: {  // push_back
        if (model_.size() >= kMaxEntries) break;
        const int value = static_cast<int>(in.byte());
        current_.push_back(V(value));
        model_.push_back(value);
        break;
      }
      case 1: {  // insert anywhere, the end included
        if (model_.size() >= kMaxEntries) break;
        const std::size_t at = position(in, 1);
        const int value = static_cast<int>(in.byte());
        current_.insert(at, V(value));
        model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      }
      case 2: {  // erase anywhere
        if (model_.empty()) break;
        const std::size_t at = position(in, 0);
        current_.erase(at);
        model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case 3: {  // set
        if (model_.empty()) break;
        const std::size_t at = position(in, 0);
        const int value = static_cast<int>(in.byte());
        current_.set(at, V(value));
        model_[at] = value;
        break;
      }
      case 4: {  // update
        if (model_.empty()) break;
        const std::size_t at = position(in, 0);
        const int value = static_cast<int>(in.byte());
        current_.update(at, [value](V& v) { v = V(value); });
        model_[at] = value;
        break;
      }
      case 12: {  // update whose change throws: the vector is left as it was
        if (model_.empty()) break;
        const std::size_t at = position(in, 0);
        try {
          current_.update(at, [](V& v) {
            v = V(v.value + 1);
            throw Refused{};
          });
          fail(name_, step_, "an update that threw returned");
        } catch (const Refused&) {
        }
        break;
      }
      case 5: {  // reads by position, past the end too, and find_index
        const std::size_t at = in.below(model_.size() + 3);
        const V* got = current_.get(at);
        if ((got != nullptr) != (at < model_.size())) fail(name_, step_, "get answered otherwise");
        if (got != nullptr && (!got->holds(model_[at]) || !current_[at].holds(model_[at]))) {
          fail(name_, step_, "get or [] gave another element");
        }
        if (!model_.empty() && (!current_.front().holds(model_.front()) || !current_.back().holds(model_.back()))) {
          fail(name_, step_, "front or back differs");
        }
        const int wanted = static_cast<int>(in.byte());
        const auto found = current_.find_index([wanted](const V& v) { return v.value == wanted; });
        const auto expected = std::find(model_.begin(), model_.end(), wanted);
        if (found.has_value() != (expected != model_.end()) ||
            (found && *found != static_cast<std::size_t>(expected - model_.begin()))) {
          fail(name_, step_, "find_index differs");
        }
        break;
      }
      case 6: {  // a run of inserts at one place, or of pushes
        const std::size_t at = position(in, 1);
        const std::size_t n = in.amount(kMaxRun);
        const bool pushes = in.byte() % 2 == 0;
        for (std::size_t i = 0; i < n && model_.size() < kMaxEntries; ++i) {
          const int value = static_cast<int>(i & 0xFF);
          if (pushes) {
            current_.push_back(V(value));
            model_.push_back(value);
          } else {
            current_.insert(at, V(value));
            model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(at), value);
          }
        }
        break;
      }
      case 7: {  // a run of erases at one place, or from the back
        if (model_.empty()) break;
        const std::size_t at = position(in, 0);
        const std::size_t n = std::min(in.amount(kMaxRun), model_.size() - at);
        const bool from_back = in.byte() % 2 == 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t where = from_back ? model_.size() - 1 : at;
          current_.erase(where);
          model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(where));
        }
        break;
      }
      case 8: {  // build from a range
        const std::size_t n = in.amount(kMaxEntries) - 1;
        std::vector<V> items;
        model_.clear();
        for (std::size_t i = 0; i < n; ++i) {
          items.emplace_back(static_cast<int>(i & 0xFF));
          model_.push_back(static_cast<int>(i & 0xFF));
        }
        current_ = Collection(items.begin(), items.end());
        break;
      }
      default:
        copies(in);
    }
    this->check_all();
  }

 private:
  using Base::copies;
  using Base::current_;
  using Base::model_;
  using Base::name_;
  using Base::step_;

  // A position below size() + extra, often at either end.
  std::size_t position(Input& in, std::size_t extra) {
    const std::size_t n = model_.size() + extra;
    switch (in.byte() % 4) {
      case 0: return 0;
      case 1: return n - 1;
      default: return in.below(n);
    }
  }

  static bool same(const V& item, int expected) { return item.holds(expected); }

};

// Leaves of 32 entries (small ints), of about ten (texts with small
// values), of three and of two (texts with values of some hundred bytes).
void run(Input& in) {
  MapFamily<IntKeys, 0> ints("map of ints");
  MapFamily<TextKeys, 0> texts("map of texts");
  MapFamily<TextKeys, 88> threes("map of three entries a leaf");
  MapFamily<TextKeys, 200> twos("map of two entries a leaf");
  SetFamily<IntKeys> int_set("set of ints");
  SetFamily<TextKeys> text_set("set of texts");
  VectorFamily<0> small("vector of ints");
  VectorFamily<200> large("vector of two elements a leaf");
  static_assert(persistent::detail::kLeafCapacity<std::pair<Int, Value<0>>> == 32);
  static_assert(persistent::detail::kLeafCapacity<std::pair<Text, Value<88>>> == 3);
  static_assert(persistent::detail::kLeafCapacity<std::pair<Text, Value<200>>> == 2);
  static_assert(persistent::detail::kLeafCapacity<Value<200>> == 2);
  // The first byte chooses the collection the whole input works on.
  const std::uint8_t family = in.byte() % 8;
  for (std::size_t step = 0; step < kMaxSteps && !in.done(); ++step) {
    switch (family) {
      case 0: ints.step(in, step); break;
      case 1: texts.step(in, step); break;
      case 2: threes.step(in, step); break;
      case 3: twos.step(in, step); break;
      case 4: int_set.step(in, step); break;
      case 5: text_set.step(in, step); break;
      case 6: small.step(in, step); break;
      default: large.step(in, step); break;
    }
  }
  ints.finish();
  texts.finish();
  threes.finish();
  twos.finish();
  int_set.finish();
  text_set.finish();
  small.finish();
  large.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  run(in);
  if (live != 0) {
    std::fprintf(stderr, "persistent: %ld keys or values left alive (or freed twice)\n", live);
    std::abort();
  }
  return 0;
}
