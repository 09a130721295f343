// Back-office statistics of how much the certified creators publish to the public gallery, beside
// the whole site, for a period [start, end) judged at an instant now.
//
// The certified cohort at (end, now): the users created before end who hold a certification in
// force at now (the certification is judged at now, not at the end of the period). A published
// template is a live template that the administration filter's publication window admits with only
// its end set: approved, published, publicly visible and created before end. Cumulative counts
// count every published template; period counts those created at or after start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

struct CreatorPublicationCounts {
  int64_t CumulativeCount = 0;
  int64_t PeriodCount = 0;
};

struct CreatorPublicationSummary {
  int64_t CertifiedCreatorCount = 0;
  CreatorPublicationCounts Certified;
  CreatorPublicationCounts Site;
};

struct CreatorPublicationAuthorsQuery {
  Time StartAt;
  Time EndAt;
  Time Now;
  std::string Search;
  std::string PublicationFilter;  // "all", "with_publications" or "without_publications"
  std::string SortBy;             // "cumulative_count", "period_count" or "last_published_at"
  std::string SortOrder;          // "asc" or "desc"
  int Limit = 0;
  int Offset = 0;
};

struct CreatorPublicationAuthor {
  int64_t UserID = 0;
  std::string UserName;
  std::string Email;
  std::string CreatorID;  // the creator profile's id, "" without one
  int64_t CumulativeCount = 0;
  int64_t PeriodCount = 0;
  std::optional<Time> LastPublishedAt;  // UTC; none for an author who never published
};

struct ListCreatorPublicationAuthorsResult {
  std::vector<CreatorPublicationAuthor> Authors;
  int64_t Total = 0;
};

// The cohort's size and the certified and site-wide counts. The first error is returned.
Result<CreatorPublicationSummary> GetCreatorPublicationSummary(const Database& db,
                                                               const Context& ctx,
                                                               const Time& start, const Time& end,
                                                               const Time& now);

// The certified creators at (EndAt, Now) with their own counts, certified creators without any
// publication included: the total under the search and the publication filter, and the page.
// SortBy and SortOrder are checked first ("创作者发布统计排序参数无效"), then PublicationFilter
// ("创作者发布统计过滤参数无效"), both before any statement. Search matches the e-mail or name
// literally as a substring (case-insensitive) or the id exactly. Ties end in ascending user id;
// authors who never published come last when sorting by the last publication. Limit and Offset are
// passed on unchanged.
Result<ListCreatorPublicationAuthorsResult> ListCreatorPublicationAuthors(
    const Database& db, const Context& ctx, const CreatorPublicationAuthorsQuery& opts);

}  // namespace zelnor::database
