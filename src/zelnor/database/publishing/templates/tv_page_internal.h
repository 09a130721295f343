// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/tv_page.h"

namespace zelnor::database {

// q restricted to what tab key shows: "all" unchanged (the filter's tags keep it to TV
// templates), "featured_canvas" the featured canvases, any other key the tab's members.
orm::Query<TemplatesPO> filterTVTab(orm::Query<TemplatesPO> q, std::string_view key);

// Whether some name, lower-cased, or some search alias of key (TVSearchAliases) contains the
// normalised keyword.
bool tvLabelMatches(std::string_view keyword, std::string_view key,
                    const std::vector<std::string>& names);

}  // namespace zelnor::database
