// Detection's learned per-address baselines, saved so that a restarted node
// keeps what it has learned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "storage/database.h"

namespace torvane::storage {

// One row of baselines, fields in column order.
struct BaselineRecord {
  std::string IP;
  int Direction = 0;  // 0 inbound, 1 outbound
  double PacketRateMean = 0;
  double PacketRateVariance = 0;
  int64_t PacketRateSamples = 0;
  double OctetRateMean = 0;
  double OctetRateVariance = 0;
  int64_t OctetRateSamples = 0;
  double UniqueCountersMean = 0;
  double UniqueCountersVariance = 0;
  int64_t UniqueCountersSamples = 0;
  double AvgPktSizeMean = 0;
  double AvgPktSizeVariance = 0;
  int64_t AvgPktSizeSamples = 0;
  base::Time UpdatedAt;

  friend bool operator==(const BaselineRecord&, const BaselineRecord&) = default;
};

class BaselineDBStore {
 public:
  explicit BaselineDBStore(Database& db) : db_(db) {}

  // Every record in one transaction (INSERT OR REPLACE on address and
  // direction); the first failure rolls all of them back and is thrown.
  void SaveAll(const std::vector<BaselineRecord>& records);
  // Every stored row; unreadable rows are skipped.
  std::vector<BaselineRecord> LoadAll();
  // Deletes rows whose updated_at is below the cutoff; the number removed.
  int64_t DeleteOlderThan(base::Time cutoff);

 private:
  Database& db_;
};

}  // namespace torvane::storage
