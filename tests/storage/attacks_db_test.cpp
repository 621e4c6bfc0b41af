/*
 * Runs the attack store against a database file in a temporary directory. Attacks go in through
 * Save and Update and are compared whole after Get, while raw SQL is used to look at the stored
 * text and to plant rows the store would not write itself. Together the tests fix how damaged or
 * out-of-range values are handled, what an update leaves alone, and how List filters, orders and
 * limits its result.
 */
#include "storage/attacks_db.h"

#include <gtest/gtest.h>

#include <limits>

#include "temp_dir.h"
#include "wide_json.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class AttackDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("attacks.db")};
  AttackDBStore store_{db_};

  // UpdatedAt follows the detection time by 30 seconds, so swapping the two columns would show.
  // PeakBPS is beyond 32 bits and one score is negative, which catches narrowing and lost signs.
  // Lists, end time and mitigation are left for the tests to set.
  static models::Attack attack(const std::string& id, base::Time detected) {
    models::Attack a;
    a.ID = id;
    a.TargetIP = "192.0.2.10";
    a.Direction = models::AttackDirectionInbound;
    a.AttackType = models::AttackTypeSYNFlood;
    a.Status = models::AttackStatusActive;
    a.PeakPPS = 120000;
    a.PeakBPS = 9000000000ull;
    a.CurrentPPS = 100000;
    a.CurrentBPS = 800000000;
    a.UniqueSourceIPs = 321;
    a.ZScorePackets = 7.5;
    a.ZScoreOctets = 3.25;
    a.ZScoreSources = -1;
    a.ZScoreComposite = 6;
    a.Confidence = 87;
    a.DetectedAt = detected;
    a.UpdatedAt = detected + seconds(30);
    return a;
  }

  // Reads the stored text past the store's own decoding. The column name is joined into the SQL
  // because SQLite can bind values but not identifiers, so it must be a literal from the test. The
  // row has to exist. NULL comes back as "<NULL>" to keep it apart from empty text.
  std::string column(const std::string& col, const std::string& id) {
    return db_.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT " + col + " FROM attacks WHERE id = ?");
      q.bind(1, id);
      q.executeStep();
      return q.getColumn(0).isNull() ? std::string("<NULL>") : q.getColumn(0).getString();
    });
  }

  // The half second makes a loss of sub-second precision visible in the round trip.
  const base::Time t0_ = base::FromCivilUTC(2025, 6, 1, 12, 0, 0, 500000000);
};

TEST_F(AttackDBStoreTest, SaveGetRoundTripsEveryField) {
  models::Attack a = attack("a1", t0_);
  a.TopSources = {"198.51.100.1", "198.51.100.2"};
  models::AttackVector v;
  v.VectorType = models::AttackTypeSYNFlood;
  v.Protocol = 6;
  v.SourcePort = 0;
  v.PacketFrac = 0.75;
  v.PeakPPS = 90000;
  v.CurrentPPS = 80000;
  v.FirstSeen = t0_;
  v.LastSeen = t0_ + seconds(10);
  a.Vectors = {v};
  a.MitigationID = "auto:a1";
  a.EndedAt = t0_ + minutes(5);
  a.BaselineBefore = R"({"PacketRate":{"Mean":2000.0,"Samples":12,"Variance":100.0}})";
  store_.Save(a);

  auto got = store_.Get("a1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, a);
  EXPECT_EQ(store_.Get("missing"), std::nullopt);
  // The fraction is stored without trailing zeros, 500000000 ns becoming ".5", and is followed by
  // the offset and zone name.
  EXPECT_EQ(column("detected_at", "a1"), "2025-06-01 12:00:00.5 +0000 UTC");
}

TEST_F(AttackDBStoreTest, ListsAndVectorsReadBackAsStoredOrAsNone) {
  store_.Save(attack("empty", t0_));
  // An empty list is written as a JSON array, not as NULL.
  EXPECT_EQ(column("top_sources", "empty"), "[]");
  EXPECT_EQ(column("vectors", "empty"), "[]");

  // Rows written by other layouts: no vectors column value, empty text, JSON null.
  db_.Exec(
      "INSERT INTO attacks (id, target_ip, detected_at, top_sources, vectors) VALUES "
      "('nullvec', '192.0.2.1', '2025-06-01 11:00:00', 'null', NULL), "
      "('emptyvec', '192.0.2.1', '2025-06-01 11:00:00', '[\"203.0.113.5\"]', ''), "
      "('badjson', '192.0.2.1', '2025-06-01 11:00:00', '[\"203.0.113.6\", 5]', 'nope')");
  // None of these forms may throw or hide the attack; each reads as no vectors. The planted times
  // have neither fraction nor zone and must be readable as well, or Get would fail.
  for (const char* id : {"empty", "nullvec", "emptyvec", "badjson"}) {
    auto a = store_.Get(id);
    ASSERT_TRUE(a.has_value()) << id;
    EXPECT_TRUE(a->Vectors.empty()) << id;
  }
  EXPECT_TRUE(store_.Get("nullvec")->TopSources.empty());
  EXPECT_EQ(store_.Get("emptyvec")->TopSources, std::vector<std::string>{"203.0.113.5"});
  // Decoding stops at the bad element and keeps what came before.
  EXPECT_EQ(store_.Get("badjson")->TopSources, std::vector<std::string>{"203.0.113.6"});
}

// A stored vector of 200,000 members (written by another program) reads
// back in time linear in its size, the members nobody reads ignored.
TEST_F(AttackDBStoreTest, AStoredVectorOfManyMembersReadsBack) {
  const std::string vectors =
      "[" + torvane::testing::WideJsonObject(torvane::testing::kWideMembers, R"("vector_type":"syn_flood",)") + "]";
  db_.WithConnection([&](SQLite::Database& c) {
    // The row is inserted directly because Save would write only the members the store knows.
    // Binding the text keeps a value this large out of the SQL statement.
    SQLite::Statement q(c,
                        "INSERT INTO attacks (id, target_ip, detected_at, top_sources, vectors) VALUES "
                        "('wide', '192.0.2.1', '2025-06-01 11:00:00', '[]', ?)");
    q.bind(1, vectors);
    q.exec();
  });
  auto a = store_.Get("wide");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->Vectors.size(), 1u);
  EXPECT_EQ(a->Vectors[0].VectorType, "syn_flood");
}

TEST_F(AttackDBStoreTest, ScoresThatAreNotFiniteAreStoredAsZeroAndStayReadable) {
  models::Attack a = attack("nan", t0_);
  // SQLite turns a bound NaN into NULL, so a score has to be made finite before it is written.
  // Only the affected scores become zero; ZScoreOctets keeps its 3.25.
  a.ZScorePackets = std::numeric_limits<double>::quiet_NaN();
  a.ZScoreComposite = std::numeric_limits<double>::infinity();
  store_.Save(a);
  auto got = store_.Get("nan");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ZScorePackets, 0);
  EXPECT_EQ(got->ZScoreComposite, 0);
  EXPECT_EQ(got->ZScoreOctets, 3.25);
}

TEST_F(AttackDBStoreTest, CountersBeyondTheColumnRangeAreClampedSoTheAttackIsStoredAndEnds) {
  // SQLite integers are signed 64-bit, so the largest storable counter is 9223372036854775807. A
  // plain cast would turn kHuge into -1.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kColumnMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  models::Attack a = attack("huge", t0_);
  a.PeakPPS = a.PeakBPS = a.CurrentPPS = kHuge;
  // One past the column maximum is the smallest value that needs clamping.
  a.CurrentBPS = kColumnMax + 1;
  store_.Save(a);
  auto got = store_.Get("huge");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PeakPPS, kColumnMax);
  EXPECT_EQ(got->PeakBPS, kColumnMax);
  EXPECT_EQ(got->CurrentBPS, kColumnMax);

  // The attack still carries the huge counters here, so Update has to clamp them too; otherwise it
  // could never be recorded as ended.
  a.Status = models::AttackStatusEnded;
  a.EndedAt = t0_ + seconds(60);
  store_.Update(a);
  EXPECT_EQ(store_.Get("huge")->Status, models::AttackStatusEnded);
}

TEST_F(AttackDBStoreTest, SaveOfExistingIdFailsAndKeepsRow) {
  store_.Save(attack("a1", t0_));
  models::Attack other = attack("a1", t0_ + minutes(1));
  other.TargetIP = "192.0.2.99";
  try {
    store_.Save(other);
    FAIL() << "duplicate id accepted";
  } catch (const DBError& e) {
    // Save only inserts. IsConstraint lets a caller tell a duplicate id from other database
    // errors.
    EXPECT_TRUE(e.IsConstraint());
  }
  EXPECT_EQ(store_.Get("a1")->TargetIP, "192.0.2.10");
}

TEST_F(AttackDBStoreTest, UpdateChangesAllButIdAndDetectionTime) {
  store_.Save(attack("a1", t0_));
  // The later detection time is there to be ignored: the expected row below is this one with
  // DetectedAt set back to t0_.
  models::Attack changed = attack("a1", t0_ + minutes(9));
  changed.Status = models::AttackStatusEnded;
  changed.PeakPPS = 1;
  changed.TopSources = {"203.0.113.1"};
  changed.MitigationID = "m-1";
  changed.EndedAt = t0_ + minutes(10);
  changed.UpdatedAt = t0_ + minutes(10);
  store_.Update(changed);

  auto got = store_.Get("a1");
  ASSERT_TRUE(got.has_value());
  models::Attack want = changed;
  want.DetectedAt = t0_;
  EXPECT_EQ(*got, want);

  store_.Update(attack("unknown", t0_));  // no error, no row
  EXPECT_EQ(store_.Get("unknown"), std::nullopt);

  // The baseline from before the attack is written with it; a copy that
  // does not carry it (one rebuilt from the JSON form) keeps the stored one.
  changed.BaselineBefore = "{\"PacketRate\":{}}";
  store_.Update(changed);
  // An empty baseline in Update means "not carried", so Update cannot be used to erase a stored
  // one. The new PeakPPS of 2 proves that the rest of the row was still written.
  changed.BaselineBefore.clear();
  changed.PeakPPS = 2;
  store_.Update(changed);
  EXPECT_EQ(store_.Get("a1")->PeakPPS, 2u);
  EXPECT_EQ(store_.Get("a1")->BaselineBefore, "{\"PacketRate\":{}}");
}

TEST_F(AttackDBStoreTest, ListFiltersOrdersLimitsAndSkipsUnreadableRows) {
  // Even numbers are active and odd ones ended; a0 to a3 have the first address, a4 to a6 the
  // second; only a6 is outbound. Each step of i is one minute later, so newest first means
  // descending numbers.
  for (int i = 0; i < 7; ++i) {
    models::Attack a = attack("a" + std::to_string(i), t0_ + minutes(i));
    a.Status = i % 2 == 0 ? models::AttackStatusActive : models::AttackStatusEnded;
    a.TargetIP = i < 4 ? "192.0.2.10" : "192.0.2.20";
    a.Direction = i == 6 ? models::AttackDirectionOutbound : models::AttackDirectionInbound;
    store_.Save(a);
  }
  // No such date exists, so List leaves this row out. It shares the first address, which means the
  // address filter below would show it if it were not skipped.
  db_.Exec("INSERT INTO attacks (id, target_ip, detected_at) VALUES ('broken', '192.0.2.10', '1999-99-99')");

  auto ids = [](const std::vector<models::Attack>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // A zero time and a limit of 0 leave the result unrestricted.
  EXPECT_EQ(ids(store_.List("", "", "", base::kZeroTime, 0)), (V{"a6", "a5", "a4", "a3", "a2", "a1", "a0"}));
  EXPECT_EQ(ids(store_.List("", "", "", base::kZeroTime, 5)).size(), 5u);
  EXPECT_EQ(ids(store_.List("active", "", "", base::kZeroTime, 0)), (V{"a6", "a4", "a2", "a0"}));
  EXPECT_EQ(ids(store_.List("", "192.0.2.10", "", base::kZeroTime, 0)), (V{"a3", "a2", "a1", "a0"}));
  EXPECT_EQ(ids(store_.List("", "", "outbound", base::kZeroTime, 0)), (V{"a6"}));
  // The time bound is inclusive: a5 was detected at exactly t0_ plus five minutes.
  EXPECT_EQ(ids(store_.List("", "", "", t0_ + minutes(5), 0)), (V{"a6", "a5"}));
  // All filters must hold at once: a5 is ended and a6 outbound, which leaves a4 even without the
  // limit.
  EXPECT_EQ(ids(store_.List("active", "192.0.2.20", "inbound", t0_, 1)), (V{"a4"}));
  // Filter values are data, never SQL.
  EXPECT_TRUE(store_.List("' OR '1'='1", "", "", base::kZeroTime, 0).empty());

  // Only four of the saved attacks are active, so this list contains ended ones as well, unlike
  // the count below.
  EXPECT_EQ(store_.ListActive().size(), 7u);
  // Four active rows plus "broken", which is pending by the column default.
  EXPECT_EQ(store_.CountActive(), 5);
  // Delete works by id and so can remove a row that List cannot read.
  store_.Delete("broken");
  EXPECT_EQ(store_.CountActive(), 4);
}

}  // namespace
}  // namespace torvane::storage
