/*
 * Measures the free-generation load of one execution scope, separately for images and videos, and
 * compares the stored pool counters with the tickets themselves. One query groups the open tickets
 * by ability and media type, a second loads the ability pools of those groups, and the results are
 * added up per media type. The aggregate times pass through freeObservationTime, which accepts a
 * null, a timestamp or text, the text being read by a strict parser.
 */
#include "zelnor/workflow/freequeue/capacity.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "zelnor/database/id_lists.h"
#include "zelnor/workflow/freequeue/records.h"

namespace zelnor::workflow {

// The first error means text that isn't a valid time, the second a value of a kind that Scan can't
// read at all.
const Error ErrFreeInvalidAggregateTime = Error::New("invalid aggregate time");
const Error ErrFreeUnsupportedAggregateTime = Error::New("unsupported aggregate time");

namespace {

// Reads `n` digits at s[*i] into *out.
bool Digits(std::string_view s, size_t* i, size_t n, int* out) {
  // Checks the length before reading, and moves *i and sets *out only on success.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Consumes c only if it is the next character, so a failed match leaves the position unchanged.
bool Expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// Accepts a date and time joined by "T" or a space, with an optional fraction of up to nine
// digits. A zone is "Z" or a signed hh:mm; it may be missing only in the form with a space, which
// is then taken as UTC. Anything left over after the zone is refused.
std::optional<Time> ParseAggregateTime(std::string_view s) {
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, &i, 4, &year) || !Expect(s, &i, '-') || !Digits(s, &i, 2, &month) ||
      !Expect(s, &i, '-') || !Digits(s, &i, 2, &day)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != ' ')) return std::nullopt;
  const bool rfc3339 = s[i] == 'T';
  ++i;
  if (!Digits(s, &i, 2, &hour) || !Expect(s, &i, ':') || !Digits(s, &i, 2, &minute) ||
      !Expect(s, &i, ':') || !Digits(s, &i, 2, &second)) {
    return std::nullopt;
  }
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Nanoseconds are the finest unit kept, so a tenth digit is refused rather than rounded.
      if (++digits > 9) return std::nullopt;
      nsec = nsec * 10 + (s[i] - '0');
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" gives 25 after two digits, and seven more factors
    // of ten make it 250000000.
    for (size_t k = digits; k < 9; ++k) nsec *= 10;
  }
  int offset = 0;
  if (i == s.size()) {
    if (rfc3339) return std::nullopt;  // RFC 3339 needs a zone
  } else if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!Digits(s, &i, 2, &oh) || !Expect(s, &i, ':') || !Digits(s, &i, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC, so "-05:30" gives -19800.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // February is allowed 29 days here and the leap-year test below takes the 29th back in other
  // years: 2000 passes, 1900 doesn't. A leap second, 60, is refused.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return Time::Date(year, month, day, hour, minute, second, nsec, offset).UTC();
}

// The difference is counted in nanoseconds; it's negative when `from` lies after `to`.
double SecondsBetween(const Time& from, const Time& to) {
  return static_cast<double>(to.Sub(from).count()) / 1e9;
}

// One row of the ticket query: the open tickets of one ability and media type. A null time stays
// zero and is skipped when the groups are added up.
struct LiveGroup {
  std::string ability;
  std::string media;
  int64_t waiting = 0;
  int64_t in_use = 0;
  int64_t unknown = 0;
  freeObservationTime oldest;
  freeObservationTime next_check;
};

}  // namespace

// A null becomes the zero time, which is what MIN gives when its filter matches no ticket. On an
// error Value keeps its former content.
Status freeObservationTime::Scan(const orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kNull:
      Value = Time();
      return Ok();
    case orm::Value::Kind::kTime: {
      const int64_t micros = v.time_micros();
      Value = Time::FromUnixMicro(micros).UTC();
      return Ok();
    }
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes: {
      std::optional<Time> t = ParseAggregateTime(v.text());
      if (!t) return ErrFreeInvalidAggregateTime;
      Value = *t;
      return Ok();
    }
    default:
      return ErrFreeUnsupportedAggregateTime;
  }
}

// The reverse of Scan: the zero time is bound as null, and other times are reduced to whole
// microseconds.
orm::Value freeObservationTime::Bind() const {
  if (Value.IsZero()) return orm::Value::Null();
  return orm::Value::Timestamp(Value.UnixMicro());
}

// Tickets and pools are read by two separate queries outside a common transaction, so a ticket
// that moves between them can show up as a passing drift.
Result<std::vector<CanvasFreeCapacityObservation>> CanvasFreeCapacitySnapshot(
    const Store& store, const Context& ctx, const std::string& scope, const Time& now) {
  Result<orm::ResultSet> rs = store.db().Query(
      ctx,
      "SELECT ability_key, media_type, "
      "COUNT(*) FILTER (WHERE status IN ('waiting','reserved')) AS waiting, "
      "COUNT(*) FILTER (WHERE slot_held) AS in_use, "
      "COUNT(*) FILTER (WHERE status = 'outcome_unknown') AS unknown_outcomes, "
      "MIN(enqueued_at) FILTER (WHERE status IN ('waiting','reserved')) AS oldest_wait, "
      "MIN(next_check_at) AS next_check "
      "FROM canvas_free_generation_admissions WHERE execution_scope = ? AND status IN "
      "('waiting','reserved','submitting','running','outcome_unknown') "
      "GROUP BY ability_key, media_type",
      scope);
  if (!rs) return Fail(rs.error());
  std::vector<LiveGroup> groups;
  std::vector<std::string> keys;
  for (size_t i = 0; i < rs->size(); ++i) {
    LiveGroup g;
    g.ability = rs->At(i, 0).text();
    g.media = rs->At(i, 1).text();
    g.waiting = rs->At(i, 2).int_value();
    g.in_use = rs->At(i, 3).int_value();
    g.unknown = rs->At(i, 4).int_value();
    if (Status s = g.oldest.Scan(rs->At(i, 5)); !s) return Fail(s.error());
    if (Status s = g.next_check.Scan(rs->At(i, 6)); !s) return Fail(s.error());
    keys.push_back(g.ability);
    groups.push_back(std::move(g));
  }
  std::map<std::string, CanvasFreePoolPO> pools;
  // Without open tickets there are no abilities to look up, and the second query is skipped.
  if (!keys.empty()) {
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<CanvasFreePoolPO> rows,
        store.db()
            .Model<CanvasFreePoolPO>()
            .Where("execution_scope = ? AND pool_type = ? AND ?", scope, kFreePoolAbility,
                   database::IDIn(store.db(), "pool_key", keys))
            .All(ctx));
    for (CanvasFreePoolPO& p : rows) pools.emplace(p.PoolKey, std::move(p));
  }
  CanvasFreeCapacityObservation image{"image"};
  CanvasFreeCapacityObservation video{"video"};
  for (const LiveGroup& g : groups) {
    // A media type other than these two has no observation to go to, and its group is left out.
    CanvasFreeCapacityObservation* o = g.media == "image"   ? &image
                                       : g.media == "video" ? &video
                                                            : nullptr;
    if (o == nullptr) continue;
    o->Waiting += g.waiting;
    o->InUse += g.in_use;
    o->UnknownOutcomes += g.unknown;
    if (!g.oldest.Value.IsZero()) {
      o->OldestWaitSeconds = std::max(o->OldestWaitSeconds, SecondsBetween(g.oldest.Value, now));
    }
    if (!g.next_check.Value.IsZero()) {
      // The maximum keeps the most overdue check; one that is still ahead gives a negative lag and
      // can't lower the value already held.
      o->ReconcileLagSeconds =
          std::max(o->ReconcileLagSeconds, SecondsBetween(g.next_check.Value, now));
    }
    int64_t pool_waiting = 0;
    int64_t pool_in_use = 0;
    if (auto p = pools.find(g.ability); p != pools.end()) {
      pool_waiting = p->second.WaitingCount;
      pool_in_use = p->second.InUseCount;
      pools.erase(p);
    }
    // Drift adds absolute differences so that opposite errors don't cancel out: a pool saying 5
    // waiting and 1 in use against 3 and 2 counted tickets gives 2 + 1 = 3.
    o->CountDrift += static_cast<double>(std::llabs(pool_waiting - g.waiting) +
                                         std::llabs(pool_in_use - g.in_use));
  }
  std::vector<CanvasFreeCapacityObservation> out;
  for (const CanvasFreeCapacityObservation* o : {&image, &video}) {
    // A media type with nothing to report is omitted, so an idle scope answers an empty list;
    // otherwise image comes before video.
    if (o->Waiting > 0 || o->InUse > 0 || o->UnknownOutcomes > 0 || o->CountDrift > 0) {
      out.push_back(*o);
    }
  }
  return out;
}

}  // namespace zelnor::workflow
