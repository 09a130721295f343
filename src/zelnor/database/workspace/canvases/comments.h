// Comments on canvases: flat threads of a root comment (RootID empty) and replies naming that root.
// A comment is live while deleted_at is NULL; every statement states that filter. Changes to a
// comment that is missing or already deleted give orm::ErrRecordNotFound. Every operation runs
// under the caller's context; database errors come back unchanged; no log lines.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/canvases/records.h"

namespace zelnor::database {

// A blank or padded comment or canvas id names nothing and sends no statement: the reads answer
// none, the changes fail with an error wrapping orm::ErrRecordNotFound (CheckCallerID).

// Creates canvas_comments from CanvasCommentPO, or adds its missing columns and indexes.
Status EnsureCanvasCommentsTable(const Database& db);
// Inserts the comment as filled in (an empty ID becomes a random UUID).
Status CreateCanvasComment(const Database& db, const Context& ctx, CanvasCommentPO* comment);
// The live comment; nullopt (no error) when it is missing or deleted.
Result<std::optional<CanvasCommentPO>> GetCanvasCommentByID(const Database& db, const Context& ctx,
                                                            std::string_view commentID);
// Every live comment of the canvas, roots and replies, by created_at then id.
Result<std::vector<CanvasCommentPO>> ListCanvasCommentsByCanvas(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view canvasID);
Status UpdateCanvasCommentText(const Database& db, const Context& ctx, std::string_view commentID,
                               std::string_view text);
// Deletes the one comment (a root's replies stay live).
Status SoftDeleteCanvasComment(const Database& db, const Context& ctx, std::string_view commentID);
// Deletes the root and its live replies in one statement with one time.
Status SoftDeleteCanvasCommentThread(const Database& db, const Context& ctx,
                                     std::string_view rootID);

}  // namespace zelnor::database
