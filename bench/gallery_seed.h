// What the gallery benchmarks share: their connections and seed statements.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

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

// Opens the store (into *store) and its raw twin (*raw), runs seed on the store's session, then
// opens n writers, each a store handle of one connection (*writers) and a raw connection
// (*rawWriters). False (the failure printed) when a step fails.
inline bool OpenSeededStoreAndWriters(const Context& ctx, const std::string& dsn, int n,
                                      const std::function<bool(const orm::Session&)>& seed,
                                      database::Database* store, PGconn** raw,
                                      std::vector<database::Database>* writers,
                                      std::vector<PGconn*>* rawWriters) {
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, raw)) return false;
  *store = database::Database(session, false);
  if (!seed(session)) return false;
  std::vector<orm::Session> sessions;
  if (!OpenWriters(ctx, dsn, n, &sessions, rawWriters)) return false;
  for (const orm::Session& w : sessions) writers->emplace_back(w, false);
  return true;
}

}  // namespace zelnor::bench
