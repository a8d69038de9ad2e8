// `Written`: a value kept as the compact JSON text it was written to, so that
// it can be sent again and again without being written anew. Writing puts the
// text as it stands; reading keeps the compact text of whatever value stands
// there. A plain value: copies share the text, which never changes; safe to
// share across threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "corvane/json/codec.hpp"

namespace corvane::json {

struct Written {
  // Never null once written; a default one writes as null.
  std::shared_ptr<const std::string> text;

  // The compact text of `value`, kept.
  template <class T>
  static Written of(const T& value) {
    std::string out;
    Writer w(out);
    Codec<T>::write(w, value);
    w.finish();
    return Written{std::make_shared<const std::string>(std::move(out))};
  }

  friend bool operator==(const Written& a, const Written& b) {
    if (a.text == b.text) return true;
    return a.text && b.text && *a.text == *b.text;
  }
};

template <>
struct Codec<Written> {
  static void write(Writer& w, const Written& v) {
    if (v.text) {
      w.raw(v.text);
    } else {
      w.null();
    }
  }
  static Result<Written> read(Node v, ReadContext) {
    std::string out;
    Writer w(out);
    w.value(v.to_value());
    w.finish();
    return Written{std::make_shared<const std::string>(std::move(out))};
  }
};

}  // namespace corvane::json
