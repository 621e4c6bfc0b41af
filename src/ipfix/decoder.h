// IPFIX (version 10) message decoding into Flow records.
//
// A template is compiled once into a DecodePlan: the list of (offset, target)
// pairs for the elements this system reads, so decoding a data record is a
// straight walk over a few loads with no per-field lookups. Plans live in a
// bounded TemplateCache keyed by (exporter, observation domain, template
// id): template ids belong to one exporter's transport session and domain,
// so exporters that number their templates and domains alike never replace
// each other's templates.
//
// A template record with no fields withdraws the template of its id: the
// entry is dropped, and data sets of that id fall to the fallback rule. It
// costs a lookup and stores nothing, like a data set that is refused.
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
#include <utility>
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
// Bounds of the template cache, by count and by bytes; the least recently
// used template is evicted beyond either, so datagrams from anyone cannot
// grow memory without end.
inline constexpr size_t kMaxTemplates = 4096;
inline constexpr size_t kMaxTemplateCacheBytes = 8 * 1024 * 1024;
// A template record announcing more fields than this is refused. Exporters
// send a few dozen; a 64 KiB set could announce over 16,000.
inline constexpr size_t kMaxTemplateFields = 512;
// Flow records decoded from one message at most; the records beyond it are
// counted as decode errors. A 64 KiB datagram of 16-byte records stays whole.
inline constexpr size_t kMaxFlowsPerMessage = 4096;
// The announced field length that marks a variable-length field: each
// record carries the length in front of the value (1 byte, or 255 followed
// by 2 bytes).
inline constexpr uint16_t kVariableLength = 65535;

// The transport session of an exporter: its address (an IPv4 address in its
// IPv4-mapped form, as 128 bits) and UDP source port. All zero where the
// sender is not known.
struct ExporterID {
  uint64_t AddrHi = 0;
  uint64_t AddrLo = 0;
  uint16_t Port = 0;

  friend bool operator==(const ExporterID&, const ExporterID&) = default;
};

struct TemplateKey {
  uint32_t DomainID = 0;
  uint16_t TemplateID = 0;
  ExporterID Exporter;

  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
};

struct TemplateField {
  uint16_t ElementID = 0;  // enterprise bit cleared
  uint16_t Length = 0;     // as announced; kVariableLength for a variable-length field
};

struct Template {
  TemplateKey Key;
  std::vector<TemplateField> Fields;
  // Sum of the fixed lengths, plus 1 per variable-length field: the length
  // of the shortest record.
  size_t RecordLen = 0;
  bool Variable = false;  // holds at least one variable-length field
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
  uint32_t Offset = 0;  // from the start of the record (of the segment, with variable-length fields)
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

// A template with variable-length fields compiles into segments: a run of
// fixed-length fields (ops with offsets from the segment's start) followed by
// one variable-length field, whose value is skipped; the last segment may
// have none. A fixed-length template is one segment without one.
class DecodePlan {
 public:
  DecodePlan() = default;
  static DecodePlan Compile(const Template& tmpl);

  // The record length of a fixed-length template; for a variable-length one
  // the shortest record (every variable-length value empty).
  size_t RecordLen() const { return recordLen_; }
  bool Variable() const { return !segments_.empty(); }
  std::span<const FieldOp> Ops() const { return ops_; }
  // Fills `flow` from one record of at least RecordLen() bytes of a
  // fixed-length template.
  void Decode(const uint8_t* record, Flow& flow) const;
  // Fills `flow` from the record at the start of `data` (a template with
  // variable-length fields); returns the bytes the record occupies, or 0
  // when it runs past the end of `data`.
  size_t DecodeVariable(std::span<const uint8_t> data, Flow& flow) const;
  // Heap bytes held by the plan.
  size_t HeapBytes() const;

 private:
  struct Segment {
    uint32_t fixedLen = 0;  // bytes of the fixed-length fields
    uint32_t opsEnd = 0;    // one past its last op in ops_
    bool variableAfter = false;
  };
  std::vector<FieldOp> ops_;
  std::vector<Segment> segments_;  // empty for a fixed-length template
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
// end of the set, or more than kMaxTemplateFields fields, refuses the record.
TemplateRecordResult decodeTemplateRecord(std::span<const uint8_t> data);

// Template cache bounded by count and by heap bytes, with least-recently-used
// eviction. O(1) lookups and inserts; a store evicts as many as it must.
class TemplateCache {
 public:
  struct Entry {
    Template tmpl;
    DecodePlan plan;
  };

  explicit TemplateCache(size_t capacity = kMaxTemplates, size_t maxBytes = kMaxTemplateCacheBytes);

  // The entry for `key`, marked as most recently used; nullptr when absent.
  const Entry* Find(const TemplateKey& key);
  // As Find, without changing the order of use.
  const Entry* Peek(const TemplateKey& key) const;
  // Compiles and stores a template, replacing one with the same key.
  void Store(Template tmpl);
  // Drops the entry for `key`, if there is one. Allocates nothing.
  void Remove(const TemplateKey& key);

  size_t Size() const { return size_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return capacity_; }
  // Bytes held by the cached templates (their fields and plans, and the
  // fixed cost of an entry); never above MaxBytes() after a store.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t MaxBytes() const { return maxBytes_; }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // What one entry for `tmpl` would count against MaxBytes().
  static size_t EntryBytes(const Entry& entry);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The key as three whole words: built in registers and hashed as cheaply
  // as one (a key assembled from narrow stores and read back wide stalls
  // every lookup).
  struct Packed {
    uint64_t hi, lo, rest;
    friend bool operator==(const Packed&, const Packed&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Packed& k) {
      return H::combine(std::move(h), k.hi, k.lo, k.rest);
    }
  };
  static Packed pack(const TemplateKey& k) {
    return Packed{k.Exporter.AddrHi, k.Exporter.AddrLo,
                  uint64_t{k.Exporter.Port} << 48 | uint64_t{k.DomainID} << 16 | k.TemplateID};
  }
  struct Slot {
    Entry entry;
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };
  void unlink(uint32_t i);
  void pushFront(uint32_t i);
  // Empties slot `i` and frees it for reuse.
  void drop(uint32_t i);
  void evictOldest();

  size_t capacity_;
  size_t maxBytes_;
  std::vector<uint32_t> free_;  // slots emptied by byte-bound evictions
  std::vector<Slot> slots_;
  absl::flat_hash_map<Packed, uint32_t> index_;
  uint32_t head_ = kNone;  // most recently used
  uint32_t tail_ = kNone;  // least recently used
  std::atomic<size_t> size_{0};
  std::atomic<size_t> bytes_{0};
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
  TooShort,    // fewer than 16 bytes
  BadVersion,  // version is not 10
  LengthBeyondDatagram,
};

struct MessageResult {
  MessageStatus status = MessageStatus::OK;
  uint64_t flows = 0;  // records decoded (FlowsDecoded)
  // DecodeErrors: a message refused whole (bad version or length, a broken
  // set walk), each refused template record, each data set without a usable
  // template, each record that fails or lies beyond kMaxFlowsPerMessage.
  uint64_t errors = 0;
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
  explicit Decoder(DecoderHooks hooks = {}, size_t maxTemplates = kMaxTemplates,
                   size_t maxTemplateBytes = kMaxTemplateCacheBytes);

  // Decodes one message from `exporter` and appends its flows to `out` with
  // the sampling rate applied. Direction is left to the caller.
  MessageResult DecodeMessage(std::span<const uint8_t> msg, const DecoderSettings& settings, std::vector<Flow>& out,
                              const ExporterID& exporter = {});

  TemplateCache& Templates() { return templates_; }
  const TemplateCache& Templates() const { return templates_; }

 private:
  void processTemplateSet(std::span<const uint8_t> body, uint32_t domain, const ExporterID& exporter,
                          MessageResult& result);
  void processDataSet(std::span<const uint8_t> body, uint32_t domain, uint16_t setID, const ExporterID& exporter,
                      const DecoderSettings& settings, std::vector<Flow>& out, MessageResult& result);
  void decodeVariableRecords(const DecodePlan& plan, std::span<const uint8_t> body, size_t room, std::vector<Flow>& out,
                             MessageResult& result);

  DecoderHooks hooks_;
  TemplateCache templates_;
};

}  // namespace torvane::ipfix
