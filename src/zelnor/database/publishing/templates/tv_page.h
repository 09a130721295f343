// The public TV channel page: one tab's templates a page at a time, pinned templates first in pin
// order, then by quality rank and recency; with a keyword, by search relevance instead. Every page
// carries the page version, the token of [catalog version, tab key, the tab's pinned ids in pin
// order], so that a client paging through a tab learns that the catalog or the tab's pins changed
// between two of its pages (ErrTVChanged).
//
// A page is read in one read-only transaction (repeatable read on PostgreSQL): the catalog, the
// pins, the count and the rows of one call see one snapshot. No lock is taken. On PostgreSQL the
// transaction first sets jit off (SET LOCAL): the searched count and rows pass the JIT's cost
// thresholds at 10^5 templates, and compiling them on every call cost more than they ran.
//
// Without a keyword the rows are two limited reads: the tab's matching pins by id (at most the
// page's end of them), then the rest of the page from the matches that are not pinned, in the
// quality order, which kTVPageIndexSQL (the host's to build) serves; so a page reads its rows and
// the rows before its offset, not every match. The total still counts every match (by contract).
//
// The channel page (tv_page.h: ListTVPage) reads one read-only repeatable-read snapshot (catalog,
// pins, count, rows) and builds on the gallery's blocks; the quality rank is one CASE
// (tvQualityRankSQL) and the search is one condition group (tvSearch: the gallery's keyword match
// taken from a query of its own with orm::Query::Conditions, then ORed label tags and tab members).
// The operations database's pinned pool (gallery_pinned.h) is in the same family; a replacement and
// a reorder both take the pool's one table lock first, and a reorder then locks the rows FOR UPDATE
// in ascending id before it compares and refuses a repeated id.
//
// Benchmark: bench/tv_page_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The largest page size of the channel page.
inline constexpr int kTVPageMaxSize = 100;

// The index the channel page without a keyword reads its order from, for the host's migration (the
// tests build it too): the listed channel templates (approved, published, publicly visible, live,
// tagged "zelnor_tv") by quality rank (the CASE of tvQualityRankSQL), newer first, more liked
// first, lower id first. The rest of a page after the pins walks it and stops at its rows.
inline constexpr std::string_view kTVPageIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_tv_page ON templates ((CASE"
    " WHEN content_quality='premium' AND canvas_quality='featured' THEN 1"
    " WHEN content_quality='premium' AND canvas_quality='high' THEN 2"
    " WHEN content_quality='premium' AND canvas_quality='normal' THEN 4"
    " WHEN content_quality='premium' AND canvas_quality='low' THEN 6"
    " WHEN content_quality='high' AND canvas_quality='featured' THEN 3"
    " WHEN content_quality='high' AND canvas_quality='high' THEN 5"
    " WHEN content_quality='high' AND canvas_quality='normal' THEN 7"
    " WHEN content_quality='high' AND canvas_quality='low' THEN 8"
    " WHEN content_quality='normal' AND canvas_quality='featured' THEN 9"
    " WHEN content_quality='normal' AND canvas_quality='high' THEN 10"
    " WHEN content_quality='normal' AND canvas_quality='normal' THEN 11"
    " WHEN content_quality='normal' AND canvas_quality='low' THEN 12"
    " WHEN content_quality='low' AND canvas_quality='featured' THEN 13"
    " WHEN content_quality='low' AND canvas_quality='high' THEN 14"
    " WHEN content_quality='low' AND canvas_quality='normal' THEN 15"
    " WHEN content_quality='low' AND canvas_quality='low' THEN 16"
    " END) ASC NULLS LAST, created_at DESC NULLS LAST, like_count DESC NULLS LAST, id) WHERE "
    "status = 'approved' AND is_published = true AND publicly_visible = true AND deleted_at IS "
    "NULL AND tag @> '{zelnor_tv}'";

// One page of the channel.
struct TVPage {
  std::vector<TemplatesPO> Templates;
  int64_t Total = 0;    // every template that matches, not only this page's
  std::string Version;  // the page version: set once the pins are read, also when the call fails
};

// One page of tab key. The filter's Tags must hold "zelnor_tv", page is 1 or more, size 1 to 100,
// and a page after the first needs the version of the pages before it (else ErrTVInvalid, before
// any statement; so is a search keyword that cannot be sent). A tab other than "all" must be
// visible and not archived (ErrTVNotFound; a blank key is ErrTVNotFound unsent); an empty catalog
// fails with its own error. A non-empty expected version that differs from the page version is
// ErrTVChanged, on the first page as well. The filter's Search is the keyword: without one the
// order is the tab's pins, then the quality rank, newer first, more liked first, lower id first;
// with one the search rank, then the like order when Order is "likes", else the quality order
// (pins play no part). out is replaced; its Version is set whenever the pins were read.
Status ListTVPage(const Database& db, const Context& ctx, std::string_view key,
                  std::string_view expectedVersion, const ApprovedPublishedTemplateFilter& filter,
                  int page, int size, TVPage* out);

}  // namespace zelnor::database
