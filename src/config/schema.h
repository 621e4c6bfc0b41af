// The table of every configuration key: its section, its key name and the
// field of Config it fills. The loader and the writer share it, so both use
// the same names.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace torvane::config::schema {

enum class Kind { Bool, Int, Float, U16, U32, U64, String, Strings, U32s };

struct Field {
  std::string_view section;  // empty for the top-level keys
  std::string_view key;
  Kind kind;
  void* (*ref)(Config&);
  // The field's name in the record ("Redis.Password"), as the REST
  // configuration JSON names it.
  std::string_view member;
  // The values an Int field may take (ports, the Redis database number,
  // counts that cannot be negative); the loader refuses any other.
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  // The texts a String field may hold, spelt exactly so; empty: any text.
  std::span<const std::string_view> oneOf = {};
  // The values a Float field may take: above `low` (or from it, when
  // `lowIncluded`) up to and including `high`. Not a number never passes
  // a bounded field.
  double low = -std::numeric_limits<double>::infinity();
  bool lowIncluded = true;
  double high = std::numeric_limits<double>::infinity();

  bool Ranged() const {
    return kind == Kind::Int &&
           (min != std::numeric_limits<int64_t>::min() || max != std::numeric_limits<int64_t>::max());
  }
  bool Bounded() const {
    return kind == Kind::Float && (low != -std::numeric_limits<double>::infinity() || !lowIncluded ||
                                   high != std::numeric_limits<double>::infinity());
  }
  // Whether the value in `c` is one the field takes (always true for a
  // field without range or set).
  bool Holds(const Config& c) const;
  // What the field takes, for messages: "1 to 65535", "0 or more", "above 0
  // and at most 1", "one of debug, info, warn, error"; empty when any value
  // of its kind passes.
  std::string Takes() const;

  template <class T>
  T& Get(Config& c) const {
    return *static_cast<T*>(ref(c));
  }
  template <class T>
  const T& Get(const Config& c) const {
    return *static_cast<const T*>(ref(const_cast<Config&>(c)));
  }
};

// Every field in record order: the two top-level keys, then the sixteen
// sections.
std::span<const Field> Fields();

// Whether the field holds the same value in both records.
bool SameValue(const Field& f, const Config& a, const Config& b);

}  // namespace torvane::config::schema
