// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/creator_statistics.h"

namespace zelnor::database {

// The certified cohort at (end, now) as a query on users built on a fresh statement of s:
// "users.created_at < ?" and "users.id IN (?)" over the certifications in force at now. The caller
// counts it, selects from it or joins to it.
orm::Query<void> creatorPublicationCohort(const orm::Session& s, const Time& end, const Time& now);

}  // namespace zelnor::database
