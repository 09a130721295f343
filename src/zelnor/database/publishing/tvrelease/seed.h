// The one-time seed of the TV catalog: the seven preset tabs and the first pins of the All tab,
// copied from the gallery's older pinned pool on the operations database
// (gallery_pinned_templates, pool order sort_index, then id).
//
// Both functions run inside the caller's transaction on the main database (the catalog transaction
// of the schema release) and return the message that the release receipt carries:
//
//   Result<std::string> msg = tvrelease::Initialize(tx, ctx, &ops, /*verifyDevSource=*/false);
//   // "preserved existing pins", "skipped: All already has pins" or "source=12 inserted=9"
//
// Lock order: the exclusive catalog lock ("gallery/zelnor_tv/catalog"), then the pin lock of the
// All tab ("gallery/zelnor_tv/pins/all"), then gallery_zelnor_tv_template_tabs IN SHARE ROW
// EXCLUSIVE MODE, which also keeps out membership writers (they hold the catalog lock only shared).
// Every lock wait after SET LOCAL lock_timeout fails after five seconds. Any error is returned as
// it came, so the caller's rollback keeps presets and pins together.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::tvrelease {

// The fixed deployment names of the two databases the release works on.
inline constexpr std::string_view kTVMainDatabaseName = "video_gateway";
inline constexpr std::string_view kTVOperationsDatabaseName = "zelnor_operations";

// The seven preset tabs, inserted only while no tab "featured_canvas" exists, each row ON CONFLICT
// (key) DO NOTHING: once the catalog has its featured tab, operators' changes are never undone.
extern const std::string_view ZelnorTVPresets;

// The presets, then (on a catalog never initialized before) the All pins. verifyDevSource checks
// that the operations handle, when given, is the database "zelnor_operations".
Result<std::string> Initialize(const orm::Session& tx, const Context& ctx,
                               const OperationsDatabase* ops, bool verifyDevSource);

// The All pins: nothing when All already has pins; otherwise the eligible templates of the pool
// (live, approved, published, public, tagged "zelnor_tv") as pin-only rows numbered 0, 1, 2 ...
// in pool order. ops may be null only when All already has pins.
Result<std::string> InTransaction(const orm::Session& tx, const Context& ctx,
                                  const OperationsDatabase* ops);

}  // namespace zelnor::database::tvrelease
