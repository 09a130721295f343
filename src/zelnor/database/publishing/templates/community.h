// The template side of a creator's public page and of the community list: templates by creator,
// favourites, certified creators and free text; a creator's pinned templates by id and the check
// of a new pinned list; the video length of templates made from video-editor projects; and the
// like toggle of these pages. Soft-deleted templates are invisible to every query here.
//
// A public template is approved, published and publicly visible. The lists read without locks;
// the like toggle locks the template row (FOR UPDATE) and then changes the like and the counter in
// the same transaction, so toggles of one template serialise and the count follows the likes.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"

namespace zelnor::database {

// Most templates a creator pins.
inline constexpr size_t kMaxCreatorPinnedTemplates = 100;

struct ListCommunityTemplatesResult {
  std::vector<TemplatesPO> Templates;
  int64_t Total = 0;
};

struct ToggleCreatorTemplateLikeResult {
  bool Liked = false;
  int64_t LikeCount = 0;
};

// The community list, newest first ("templates.created_at DESC, templates.id DESC"): ownerID above
// 0 keeps that author's templates; only public ones unless the owner looks at their own (ownerID
// non-zero and equal to viewerID); favorites keeps the viewer's liked templates; tvShow keeps
// authors with a certification in force at now; search matches the name, the description or the
// author's name, case-insensitively, as a text between two "%" (escaped by
// templateSearchLikeEscaper, ESCAPE '\': its own "%" and "_" match themselves). The total counts
// every match; limit and offset are passed on unchanged.
Result<ListCommunityTemplatesResult> ListCommunityTemplates(const Database& db, const Context& ctx,
                                                            int64_t ownerID, int64_t viewerID,
                                                            bool favorites, bool tvShow,
                                                            std::string_view search, int limit,
                                                            int offset, const Time& now);

// The owner's templates among ids, in no order; only public ones when viewer is not the owner. No
// ids: none, no statement.
Result<std::vector<TemplatesPO>> CreatorTemplatesByIDs(const Database& db, const Context& ctx,
                                                       const std::vector<int64_t>& ids,
                                                       int64_t owner, int64_t viewer);

// sweep idlist: exempt ValidateCreatorPinnedTemplates, at most 100 ids (refused past it before any
// statement), bound as one array
// Checks a new pinned list of userID: a user id not above 0 is orm::ErrRecordNotFound; more than
// 100 ids "at most 100 pinned templates"; an id below 1 or repeated "invalid or duplicate
// template_id"; then every id must name a live template of the user in any status
// (orm::ErrRecordNotFound otherwise). An empty list is valid without a statement.
Status ValidateCreatorPinnedTemplates(const Database& db, const Context& ctx, int64_t userID,
                                      const std::vector<int64_t>& ids);

// Template id -> the duration of the newest storyboard not bound to a workflow node of its live
// video-editor source project, for the templates where that is above 0. The projects come from the
// "project" templates' source ids; every given template is then looked up by its source id. Two
// statements at most.
Result<std::map<int64_t, double>> CreatorTemplateDurations(
    const Database& db, const Context& ctx, const std::vector<TemplatesPO>& templates);

// Likes or unlikes the template for the user in one transaction (template FOR UPDATE, the like
// test, the like or unlike, like_count +1 or -1 when a row changed, the template read again).
// Liked is the opposite of the state found; LikeCount the stored count after the change. A
// missing or soft-deleted template is orm::ErrRecordNotFound; status and visibility are not
// tested.
Result<ToggleCreatorTemplateLikeResult> ToggleCreatorTemplateLike(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  int64_t templateID);

}  // namespace zelnor::database
