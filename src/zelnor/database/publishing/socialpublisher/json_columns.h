// The list and post JSON column types of social publishing (JSONStringList, SocialPostMediaList,
// SocialPostPayload) are core column types: database/social_post_columns.h describes them.
//
// sweep plan: exempt Scan, the column types' reader of one value, not a scan of rows
#pragma once

#include "zelnor/database/publishing/socialpublisher/json_map.h"
#include "zelnor/database/social_post_columns.h"
