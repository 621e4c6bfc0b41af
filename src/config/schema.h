// The table of every configuration key: its section, its key name and the
// field of Config it fills. The loader and the writer share it, so both use
// the same names.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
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
  // The values an Int field may take (ports, the Redis database number);
  // the loader refuses any other.
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();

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
