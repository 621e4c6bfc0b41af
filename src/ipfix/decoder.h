// IPFIX (version 10) message decoding into Flow records.
//
// A template is compiled once into a DecodePlan: the list of (offset, target)
// pairs for the elements this system reads, so decoding a data record is a
// straight walk over a few loads with no per-field lookups. Plans live in a
// bounded TemplateCache keyed by (observation domain, template id).
//
// A Decoder belongs to one task (the collector's read task): it is not
// synchronised, except that the cache's size and eviction count may be read
// from any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/time.h"
#include "ipfix/types.h"

namespace torvane::config {
struct IPFIXConfig;
}

namespace torvane::ipfix {

inline constexpr uint16_t kIPFIXVersion = 10;
inline constexpr size_t kMessageHeaderLen = 16;
inline constexpr size_t kSetHeaderLen = 4;
inline constexpr uint16_t kTemplateSetID = 2;
inline constexpr uint16_t kMinDataSetID = 256;
// Upper bound of the template cache; the least recently used template is
// evicted beyond it, so datagrams from anyone cannot grow memory without end.
inline constexpr size_t kMaxTemplates = 4096;

struct TemplateKey {
  uint32_t DomainID = 0;
  uint16_t TemplateID = 0;

  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
  uint64_t Packed() const { return (uint64_t{DomainID} << 16) | TemplateID; }
};

struct TemplateField {
  uint16_t ElementID = 0;  // enterprise bit cleared
  uint16_t Length = 0;     // as announced; 65535 is taken as a plain length
};

struct Template {
  TemplateKey Key;
  std::vector<TemplateField> Fields;
  size_t RecordLen = 0;  // sum of the announced lengths
};

// Where one decoded element goes in a Flow, with the width it is read at.
enum class FieldTarget : uint8_t {
  Octets32,
  Octets64,
  Packets32,
  Packets64,
  Protocol,
  ToS,
  TCPFlags8,
  TCPFlags16,
  SrcPort,
  SrcIP,
  IngressIf,
  DstPort,
  DstIP,
  EgressIf,
  SrcAS,
  DstAS,
  FlowStart,
  FlowEnd,
};

struct FieldOp {
  uint32_t Offset = 0;  // from the start of the record
  FieldTarget Target = FieldTarget::Octets32;
};

// The target of an element announced with a length, or false when the
// element is not read or the length is not accepted for it.
bool fieldTargetFor(uint16_t elementID, uint16_t length, FieldTarget& target);

// Unix milliseconds as a time; 0 stays the zero time. Values past the range
// of base::Time are held at its last representable millisecond.
base::Time MillisToTime(uint64_t ms);

// Sets at most one field of `flow` from one element's bytes.
void decodeField(Flow& flow, uint16_t elementID, std::span<const uint8_t> value);

class DecodePlan {
 public:
  DecodePlan() = default;
  static DecodePlan Compile(const Template& tmpl);

  size_t RecordLen() const { return recordLen_; }
  std::span<const FieldOp> Ops() const { return ops_; }
  // Fills `flow` from one record of at least RecordLen() bytes.
  void Decode(const uint8_t* record, Flow& flow) const;

 private:
  std::vector<FieldOp> ops_;
  size_t recordLen_ = 0;
};

// Result of decodeTemplateRecord: on success `error` is empty and
// `consumed` is the number of bytes the record occupies.
struct TemplateRecordResult {
  Template tmpl;  // Key.DomainID left 0 for the caller
  size_t consumed = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Decodes one template record from `data` (its start up to the end of the
// set). Enterprise numbers are skipped; a specifier that would run past the
// end of the set refuses the record.
TemplateRecordResult decodeTemplateRecord(std::span<const uint8_t> data);

// Bounded template cache with least-recently-used eviction. O(1) lookups,
// inserts and evictions.
class TemplateCache {
 public:
  struct Entry {
    Template tmpl;
    DecodePlan plan;
  };

  explicit TemplateCache(size_t capacity = kMaxTemplates);

  // The entry for `key`, marked as most recently used; nullptr when absent.
  const Entry* Find(TemplateKey key);
  // As Find, without changing the order of use.
  const Entry* Peek(TemplateKey key) const;
  // Compiles and stores a template, replacing one with the same key.
  void Store(Template tmpl);

  size_t Size() const { return size_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return capacity_; }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    Entry entry;
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };
  void unlink(uint32_t i);
  void pushFront(uint32_t i);

  size_t capacity_;
  std::vector<Slot> slots_;
  absl::flat_hash_map<uint64_t, uint32_t> index_;
  uint32_t head_ = kNone;  // most recently used
  uint32_t tail_ = kNone;  // least recently used
  std::atomic<size_t> size_{0};
  std::atomic<uint64_t> evicted_{0};
};

// The settings read again for every message.
struct DecoderSettings {
  int64_t FallbackRecordSize = 85;
  uint16_t FallbackTemplateID = 256;
  uint32_t FallbackDomainID = 524288;
  uint32_t SamplingRate = 1;

  static DecoderSettings From(const config::IPFIXConfig& cfg);
};

enum class MessageStatus : uint8_t {
  OK,
  TooShort,     // fewer than 16 bytes
  BadVersion,   // version is not 10
  LengthBeyondDatagram,
};

struct MessageResult {
  MessageStatus status = MessageStatus::OK;
  uint64_t flows = 0;   // records decoded (FlowsDecoded)
  uint64_t errors = 0;  // data-set errors (DecodeErrors)
  bool setWalkCut = false;  // a bad set length ended the walk early
};

// Debug events of template handling; either may be empty. The decoder does
// not log itself, so it builds without the logging layer.
struct DecoderHooks {
  std::function<void(const Template&)> templateCached;
  std::function<void(const std::string& error)> templateError;
};

class Decoder {
 public:
  explicit Decoder(DecoderHooks hooks = {}, size_t maxTemplates = kMaxTemplates);

  // Decodes one message and appends its flows to `out` with the sampling
  // rate applied. Direction is left to the caller.
  MessageResult DecodeMessage(std::span<const uint8_t> msg, const DecoderSettings& settings,
                              std::vector<Flow>& out);

  TemplateCache& Templates() { return templates_; }
  const TemplateCache& Templates() const { return templates_; }

 private:
  void processTemplateSet(std::span<const uint8_t> body, uint32_t domain);
  void processDataSet(std::span<const uint8_t> body, uint32_t domain, uint16_t setID,
                      const DecoderSettings& settings, std::vector<Flow>& out, MessageResult& result);

  DecoderHooks hooks_;
  TemplateCache templates_;
};

}  // namespace torvane::ipfix
