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
// An options template (set 3) is kept under its id like a template, with
// no plan: its data sets carry the exporter's own statistics, not flows, and
// are skipped without counting an error.
//
// A Decoder belongs to one task (the collector's read task): it is not
// synchronised, except that the cache's size and eviction count may be read
// from any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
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
inline constexpr uint16_t kOptionsTemplateSetID = 3;
inline constexpr uint16_t kMinDataSetID = 256;
// Bounds of the template cache, by count and by bytes, in all and per
// exporter address (see TemplateCache), so that datagrams from anyone
// cannot grow memory without end nor push out another exporter's
// templates that are in use.
inline constexpr size_t kMaxTemplates = 4096;
inline constexpr size_t kMaxTemplateCacheBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxTemplatesPerExporter = 1024;
inline constexpr size_t kMaxTemplateBytesPerExporter = 2 * 1024 * 1024;
// A template that decoded data within this time is in use: only its own
// exporter's templates may push it out. Exporters resend their templates
// every few minutes; this is a few times that.
inline constexpr base::Duration kTemplateLifetime = std::chrono::minutes(30);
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
  bool Options = false;   // an options template: its records are not flows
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
  FlowStart,  // Unix milliseconds
  FlowEnd,
  FlowStartSeconds,  // Unix seconds
  FlowEndSeconds,
  FlowStartMicros,  // NTP timestamp, fraction to the microsecond
  FlowEndMicros,
  FlowStartNanos,  // NTP timestamp
  FlowEndNanos,
  FlowStartUptime,  // milliseconds since the exporter's start
  FlowEndUptime,
  SystemInit,      // the exporter's start, Unix milliseconds
  FlowStartDelta,  // microseconds before the message's export time
  FlowEndDelta,
};

// The times of one record that are relative to something else: the
// exporter's start or the message's export time. They are resolved once
// the whole record is read, since the base may come after them.
struct RecordTimes {
  enum : uint8_t { kStartUptime = 1, kEndUptime = 2, kInit = 4, kStartDelta = 8, kEndDelta = 16 };
  uint8_t has = 0;
  uint32_t startUptime = 0;
  uint32_t endUptime = 0;
  uint32_t startDelta = 0;
  uint32_t endDelta = 0;
  uint64_t initMs = 0;
};

// Sets the flow's start and end from the relative times of its record and
// the message's export time (Unix seconds):
// - system uptime: on the exporter's start when the record carries it;
//   otherwise the end is taken as the export time and the start as the
//   uptimes' difference before it (the length is exact either way; an
//   uptime that wrapped between start and end is read across the wrap);
// - deltas: that many microseconds before the export time.
void ResolveRecordTimes(Flow& flow, const RecordTimes& t, uint32_t exportSeconds);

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
// An NTP timestamp (seconds since 1900 in the high 32 bits, the fraction in
// the low ones) as a time; 0 stays the zero time. Seconds that would fall
// before 1970 are read in the next NTP era (from 2036 on). `micro` drops
// the fraction's low 11 bits, which a microsecond element does not carry.
base::Time NTPToTime(uint64_t ntp, bool micro);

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
  // The time forms other than Unix milliseconds (seconds, NTP times,
  // uptimes, the exporter's start, deltas) of a fixed-length template, kept
  // out of Ops(); empty for most templates and for a variable-length one,
  // whose Ops() hold them.
  std::span<const FieldOp> TimeOps() const { return timeOps_; }
  // Fills `flow` from one record of at least RecordLen() bytes of a
  // fixed-length template; relative times are resolved on the message's
  // export time (Unix seconds).
  void Decode(const uint8_t* record, Flow& flow, uint32_t exportSeconds = 0) const;
  // Fills `flow` from the record at the start of `data` (a template with
  // variable-length fields); returns the bytes the record occupies, or 0
  // when it runs past the end of `data`.
  size_t DecodeVariable(std::span<const uint8_t> data, Flow& flow, uint32_t exportSeconds = 0) const;
  // Heap bytes held by the plan.
  size_t HeapBytes() const;

 private:
  struct Segment {
    uint32_t fixedLen = 0;  // bytes of the fixed-length fields
    uint32_t opsEnd = 0;    // one past its last op in ops_
    bool variableAfter = false;
  };
  std::vector<FieldOp> ops_;
  std::vector<FieldOp> timeOps_;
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
// set); with `options`, an options template record, whose header also holds
// the scope field count (at least 1, at most the field count). Enterprise
// numbers are skipped; a specifier that would run past the end of the set,
// or more than kMaxTemplateFields fields, refuses the record.
TemplateRecordResult decodeTemplateRecord(std::span<const uint8_t> data, bool options = false);

// Template cache bounded by count and by heap bytes, in all and per
// exporter address (every port and domain of a host together, so that a
// sender cannot widen its share by changing ports).
//
// Eviction, when a store needs room:
// - past the exporter's own quota: that exporter's templates only, first
//   those that have decoded no data, then the least recently used;
// - past the bound in all: from the exporter holding the most templates
//   among those holding some that have decoded no data; failing that, a
//   template whose last data is older than the lifetime, from the exporters
//   holding the most (the first kVictimScan of them); failing that, the
//   storing exporter's own; failing that the template is refused (Refused).
// So one sender's template storm cycles its own quota, and a template that
// decoded data within the lifetime is never pushed out by another exporter.
//
// Find marks a template as used to decode data at the time given by SetNow
// (once per batch of datagrams). O(1) lookups; a store or eviction also
// moves its exporter in an ordered index of the exporters (O(log n) in the
// number of exporters; it allocates only for an exporter new to the cache).
class TemplateCache {
 public:
  struct Entry {
    Template tmpl;
    DecodePlan plan;
  };

  static constexpr size_t kVictimScan = 64;

  explicit TemplateCache(size_t capacity = kMaxTemplates, size_t maxBytes = kMaxTemplateCacheBytes,
                         size_t perExporter = kMaxTemplatesPerExporter,
                         size_t perExporterBytes = kMaxTemplateBytesPerExporter,
                         base::Duration lifetime = kTemplateLifetime);

  // The entry for `key`, marked as used to decode data now; nullptr when absent.
  const Entry* Find(const TemplateKey& key);
  // As Find, without marking it.
  const Entry* Peek(const TemplateKey& key) const;
  // Compiles and stores a template, replacing one with the same key; false
  // when it was refused (no room it may take).
  bool Store(Template tmpl);
  // Drops the entry for `key`, if there is one. Allocates nothing.
  void Remove(const TemplateKey& key);
  // The time Find marks templates with, and the lifetime is measured at.
  void SetNow(base::SteadyTime now) { now_ = now; }

  size_t Size() const { return size_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return capacity_; }
  // Bytes held by the cached templates (their fields and plans, and the
  // fixed cost of an entry); never above MaxBytes() after a store.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t MaxBytes() const { return maxBytes_; }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Templates held for the address of `exporter` (every port); owner task only.
  size_t ExporterSize(const ExporterID& exporter) const;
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
  struct Addr {
    uint64_t hi, lo;
    friend bool operator==(const Addr&, const Addr&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Addr& a) {
      return H::combine(std::move(h), a.hi, a.lo);
    }
  };
  struct List {
    uint32_t head = kNone;  // most recently used or stored
    uint32_t tail = kNone;
  };
  struct Slot {
    Entry entry;
    uint32_t prev = kNone;
    uint32_t next = kNone;
    uint32_t owner = kNone;
    bool used = false;  // has decoded data: on its owner's `used` list
    bool linked = false;
    base::SteadyTime lastUsed{};
  };
  // The templates of one exporter address.
  struct Owner {
    Addr addr{};
    uint32_t count = 0;  // slots, linked or being replaced
    size_t bytes = 0;
    List fresh;  // not yet used, by time of store
    List used;   // by time of last use
  };
  // Orders the exporters: those holding unused templates first, then by
  // the number of templates, most first.
  struct Rank {
    bool hasFresh;
    uint32_t count;
    uint32_t owner;
    friend bool operator<(const Rank& a, const Rank& b) {
      if (a.hasFresh != b.hasFresh) return a.hasFresh;
      if (a.count != b.count) return a.count > b.count;
      return a.owner < b.owner;
    }
  };
  Rank rank(uint32_t o) const { return Rank{owners_[o].fresh.head != kNone, owners_[o].count, o}; }
  List& listOf(const Slot& s) { return s.used ? owners_[s.owner].used : owners_[s.owner].fresh; }
  uint32_t ownerOf(const Addr& a) const;
  uint32_t addOwner(const Addr& a);
  // Runs `change` on owner `o` and keeps the ranking in step; an owner left
  // with no template is removed.
  template <typename F>
  void changeOwner(uint32_t o, F&& change);
  void unlink(uint32_t i);
  void pushFront(uint32_t i);
  // The oldest template of owner `o`: an unused one first.
  uint32_t oldestOf(uint32_t o) const;
  // A template that may give way to one stored for owner `o` (kNone when
  // `o` holds none yet); kNone when there is none.
  uint32_t victimFor(uint32_t o) const;
  bool stale(uint32_t i) const { return now_ - slots_[i].lastUsed > lifetime_; }
  // Empties slot `i` (linked or not) and frees it for reuse.
  void drop(uint32_t i);
  void evict(uint32_t i);

  size_t capacity_;
  size_t maxBytes_;
  size_t perExporter_;
  size_t perExporterBytes_;
  base::Duration lifetime_;
  base::SteadyTime now_{};
  std::vector<uint32_t> free_;  // slots emptied by evictions and removals
  std::vector<Slot> slots_;
  absl::flat_hash_map<Packed, uint32_t> index_;
  std::vector<Owner> owners_;
  std::vector<uint32_t> freeOwners_;
  absl::flat_hash_map<Addr, uint32_t> ownerIndex_;
  std::set<Rank> ranking_;
  std::atomic<size_t> size_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> refused_{0};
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
                   size_t maxTemplateBytes = kMaxTemplateCacheBytes,
                   size_t maxTemplatesPerExporter = kMaxTemplatesPerExporter,
                   size_t maxTemplateBytesPerExporter = kMaxTemplateBytesPerExporter);

  // Decodes one message from `exporter` and appends its flows to `out` with
  // the sampling rate applied. Direction is left to the caller.
  MessageResult DecodeMessage(std::span<const uint8_t> msg, const DecoderSettings& settings, std::vector<Flow>& out,
                              const ExporterID& exporter = {});

  TemplateCache& Templates() { return templates_; }
  const TemplateCache& Templates() const { return templates_; }
  // The time templates are marked used at; see TemplateCache.
  void SetNow(base::SteadyTime now) { templates_.SetNow(now); }

 private:
  void processTemplateSet(std::span<const uint8_t> body, uint32_t domain, const ExporterID& exporter, bool options,
                          MessageResult& result);
  void processDataSet(std::span<const uint8_t> body, uint32_t domain, uint16_t setID, const ExporterID& exporter,
                      const DecoderSettings& settings, std::vector<Flow>& out, MessageResult& result);
  void decodeVariableRecords(const DecodePlan& plan, std::span<const uint8_t> body, size_t room, std::vector<Flow>& out,
                             MessageResult& result);

  DecoderHooks hooks_;
  uint32_t exportSeconds_ = 0;  // of the message being decoded
  TemplateCache templates_;
};

}  // namespace torvane::ipfix
