// The subset of MessagePack that the gossip wire protocol uses.
//
// The encoder writes what the peers' decoder expects: strings and byte
// slices in the old "raw" family only (fixraw, raw16, raw32), integers in
// their shortest form, nil for empty byte slices. The decoder accepts every
// format family (str8 and bin included), tolerates any integer width and
// never throws: Decode reports Incomplete when the input stops in the middle
// of a value (so stream readers can read more) and Malformed otherwise.
// Nesting is bounded so hostile input cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gossip::msgpack {

struct Value {
  enum class Kind { Nil, Bool, Int, Uint, Float, Raw, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string raw;                // Raw (string or bytes), Ext data
  std::vector<Value> items;       // Array elements, or a Map's values
  std::vector<std::string> keys;  // a Map's keys, beside its values (non-raw keys become "")

  // The field of a map, or nullptr.
  const Value* Find(std::string_view key) const;
  // Tolerant readers: a missing or mistyped value reads as zero / empty.
  uint64_t AsUint() const;
  int64_t AsInt() const;
  bool AsBool() const;
  const std::string& AsRaw() const;
};

enum class Status { Ok, Incomplete, Malformed };

// Decodes one value starting at `pos`; on Ok, `pos` is moved past it.
Status Decode(std::string_view data, size_t& pos, Value& out);

// Helpers on a decoded map.
uint64_t FieldUint(const Value& map, std::string_view key);
bool FieldBool(const Value& map, std::string_view key);
std::string FieldRaw(const Value& map, std::string_view key);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void MapHeader(uint32_t n);
  void ArrayHeader(uint32_t n);
  void Raw(std::string_view s);  // fixraw / raw16 / raw32
  void BytesOrNil(std::string_view s) { s.empty() ? Nil() : Raw(s); }
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool v) { out_.push_back(v ? char(0xc3) : char(0xc2)); }
  void Nil() { out_.push_back(char(0xc0)); }
  void Float64(double v);

 private:
  void be(uint64_t v, int bytes);
  std::string& out_;
};

}  // namespace gossip::msgpack
