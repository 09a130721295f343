// Seed statements the gallery benchmarks share.
#pragma once

#include <string>

namespace zelnor::bench {

// Inserts `count` creator certifications, the g-th of user g * userStride: a third "super", the
// rest "featured", started `startedDaysAgo` days ago; a quarter ended yesterday and a ninth revoked
// now, so about two thirds are in force.
inline std::string CreatorCertificationsSeedSQL(int count, int userStride, int startedDaysAgo) {
  return "INSERT INTO creator_certifications (id, user_id, level, starts_at, ends_at, "
         "revoked_at, created_by, notification_title, notification_content, created_at, "
         "updated_at) SELECT md5('c' || g)::uuid::text, g * " +
         std::to_string(userStride) +
         ", CASE WHEN g % 3 = 0 THEN 'super' ELSE 'featured' END, now() - interval '" +
         std::to_string(startedDaysAgo) +
         " days', CASE WHEN g % 4 = 0 THEN now() - interval '1 day' END, CASE WHEN g % 9 = 0 "
         "THEN now() END, 1, 't', 'c', now(), now() FROM generate_series(1, " +
         std::to_string(count) + ") g";
}

}  // namespace zelnor::bench
