/*
 * Turns the listing options into a single query over the template read model, counts the matches,
 * then fetches one ordered page. ListWorkflowTemplates first resolves the viewer's legacy
 * workspace ids, because the public scope needs them and a failed lookup has to end the call
 * before anything is queried. Each filter is then added to the same query, so filters narrow one
 * another, while the search keywords are alternatives within one filter. Order, limit and offset
 * go on only after the count, which keeps the total independent of the page.
 */
#include "zelnor/workflow/catalog/template_listing.h"

#include <unordered_set>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/workflow/catalog/template_listing_internal.h"
#include "zelnor/workflow/catalog/templates.h"
#include "zelnor/workflow/catalog/templates_internal.h"

namespace zelnor::workflow {

using database::WorkflowTemplatePO;

namespace {

constexpr size_t kMaxTemplateSearchKeywords = 8;

// "(<column> IS NULL OR <column> = '')" over the read model.
std::string templateColumnEmpty(const std::string& column) {
  const std::string c = "workflow_templates." + column;
  return "(" + c + " IS NULL OR " + c + " = '')";
}

// The workspace predicate of the public scope: the viewer's public id, or (without a public id)
// one of its legacy ids.
orm::Expr templateWorkspacePredicate(const orm::Session& db, const std::string& workspace_id,
                                     std::span<const std::string> legacy_ids) {
  // With no legacy ids only the public id can match, so the second branch is left out and IDIn is
  // not given an empty list.
  if (legacy_ids.empty()) {
    return orm::Expr("workflow_templates.ostrande_workspace_id = ?", workspace_id);
  }
  // A legacy id counts only while the row has no public id. A row with legacy id "legacy-1" and
  // public id "ws-2" belongs to ws-2, so a viewer of ws-1 does not get it.
  return orm::Expr("(workflow_templates.ostrande_workspace_id = ? OR (" +
                       templateColumnEmpty("ostrande_workspace_id") + " AND ?))",
                   workspace_id, database::IDIn(db, "workflow_templates.workspace_id", legacy_ids));
}

}  // namespace

std::vector<std::string> normalizeWorkflowTemplateSearchKeywords(
    const std::string& keyword, const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::string& candidate) {
    // The cap compares the kept keywords, not the candidates seen, so blanks and repeats do not
    // use it up.
    if (out.size() >= kMaxTemplateSearchKeywords) return;
    const std::string_view trimmed = TrimSpace(candidate);
    if (trimmed.empty()) return;
    // The lower-cased form is only the key for repeats; the spelling that is stored is the
    // caller's. "  Foo " followed by "FOO" leaves just "Foo".
    if (!seen.insert(ToLower(trimmed)).second) return;
    out.emplace_back(trimmed);
  };
  // Keyword is taken before the list so that the cap can never push it out.
  take(keyword);
  for (const std::string& k : keywords) take(k);
  return out;
}

void applyWorkflowTemplatePublicScope(const orm::Session& db, orm::Query<WorkflowTemplatePO>& q,
                                      const ListWorkflowTemplatesOption& option,
                                      std::span<const std::string> legacy_workspace_ids) {
  // Drafts are a choice for official templates alone; the personal and workspace predicates below
  // accept every status except "deleted".
  const std::vector<std::string> official_statuses =
      option.PublicIncludeDrafts ? std::vector<std::string>{"draft", "published"}
                                 : std::vector<std::string>{"published"};
  const orm::Expr official("(workflow_templates.owner_type = ? AND ?)", "official",
                           database::IDIn(db, "workflow_templates.status", official_statuses));
  // Both workspace columns must be empty: a template that user 7 owns inside a workspace is listed
  // under the workspace scope, not the personal one.
  const orm::Expr personal(
      "(workflow_templates.owner_type = ? AND workflow_templates.owner_id = ? "
      "AND " +
          templateColumnEmpty("ostrande_workspace_id") + " AND " +
          templateColumnEmpty("workspace_id") + " AND workflow_templates.status <> ?)",
      "user", option.ViewerUserID, "deleted");
  const orm::Expr workspace(
      "(? AND workflow_templates.status <> ?)",
      templateWorkspacePredicate(db, option.ViewerWorkspaceID, legacy_workspace_ids), "deleted");

  std::string_view scope = TrimSpace(option.PublicScope);
  if (scope.empty()) scope = "official";
  if (scope == "personal") {
    if (option.ViewerUserID <= 0) {
      // A missing viewer has to give an empty list. Adding no condition here would leave the scope
      // open and return other users' templates.
      q.Where("1 = 0");
    } else {
      q.Where("?", personal);
    }
  } else if (scope == "workspace") {
    if (option.ViewerWorkspaceID.empty()) {
      q.Where("1 = 0");
    } else {
      q.Where("?", workspace);
    }
  } else if (scope == "all") {
    // The alternatives are gathered into one parenthesised expression, since separate Where calls
    // would narrow the result instead of widening it. Each "?" needs its argument in the same
    // order: user 7 without a workspace gives "(? OR ?)" with official, then personal.
    std::string text = "(?";
    std::vector<orm::Arg> args{official};
    if (option.ViewerUserID > 0) {
      text += " OR ?";
      args.emplace_back(personal);
    }
    if (!option.ViewerWorkspaceID.empty()) {
      text += " OR ?";
      args.emplace_back(workspace);
    }
    text += ")";
    q.Where("?", orm::Expr::FromParts(std::move(text), std::move(args)));
  } else {
    // An unknown scope name also ends here and gets the official list.
    q.Where("?", official);
  }
}

Result<WorkflowTemplatePage> ListWorkflowTemplates(const Store& store, const Context& ctx,
                                                   const ListWorkflowTemplatesOption& option) {
  const orm::Session& db = store.db();
  std::vector<std::string> legacy_ids;
  if (option.PublicOnly && !option.ViewerWorkspaceID.empty()) {
    // The scope is trimmed just as in applyWorkflowTemplatePublicScope; if the two differed, " all
    // " would be filtered as "all" but without its legacy ids.
    const std::string_view scope = TrimSpace(option.PublicScope);
    if (scope == "workspace" || scope == "all") {
      Result<std::vector<std::string>> ids =
          workspaceownership::LegacyIDs(ctx, &db, option.ViewerWorkspaceID);
      if (!ids) return Fail(ids.error());
      legacy_ids = std::move(*ids);
    }
  }

  // The left join keeps uncategorised templates, whose category columns then come out as NULL. An
  // inner join would drop them.
  orm::Query<WorkflowTemplatePO> q =
      db.Model<WorkflowTemplatePO>()
          .Table(workflowTemplateReadModel())
          .Joins(
              "LEFT JOIN workflow_template_categories ON workflow_template_categories.id = "
              "workflow_templates.category_id");
  if (option.PublicOnly) {
    applyWorkflowTemplatePublicScope(db, q, option, legacy_ids);
    if (!option.IncludeHiddenApps) {
      q.Where(
          "workflow_templates.app_id IS NULL OR workflow_templates.owner_type <> ? OR "
          "workflow_templates.app_homepage_visible = ?",
          "official", true);
    }
  } else {
    if (const std::string_view status = TrimSpace(option.Status); !status.empty()) {
      q.Where("workflow_templates.status = ?", std::string(status));
    }
    if (const std::string_view owner_type = TrimSpace(option.OwnerType); !owner_type.empty()) {
      q.Where("workflow_templates.owner_type = ?", std::string(owner_type));
    }
    if (option.OwnerID.has_value()) q.Where("workflow_templates.owner_id = ?", *option.OwnerID);
  }
  if (option.RequirePublishedCategory) {
    q.Where("(workflow_templates.category_id IS NULL OR workflow_template_categories.status = ?)",
            "published");
  }
  if (!option.ExcludedCategoryIDs.empty()) {
    // The NULL test is needed because in SQL a NULL category_id compared with NOT IN yields NULL,
    // which would remove the uncategorised templates.
    q.Where("(workflow_templates.category_id IS NULL OR ?)",
            workflowTemplateIDIn(db, "workflow_templates.category_id", option.ExcludedCategoryIDs,
                                 true));
  }
  if (!option.TemplateIDs.empty()) {
    q.Where("?", workflowTemplateIDIn(db, "workflow_templates.id", option.TemplateIDs));
  }
  if (option.UncategorizedOnly) {
    q.Where("workflow_templates.category_id IS NULL");
  } else if (option.CategoryID.has_value()) {
    q.Where("workflow_templates.category_id = ?", *option.CategoryID);
    if (option.RequirePublishedCategory) {
      q.Where("workflow_template_categories.status = ?", "published");
    }
  }
  const std::vector<std::string> keywords =
      normalizeWorkflowTemplateSearchKeywords(option.Keyword, option.Keywords);
  if (!keywords.empty()) {
    // LIKE is case-sensitive in Postgres, hence ILIKE there. The escape character is spelled out
    // because SQLite's LIKE has none by default.
    const std::string like =
        (db.Dialect() == orm::kPostgres ? " ILIKE" : " LIKE") + std::string(R"( ? ESCAPE '\')");
    const std::string clause = "(workflow_templates.title" + like +
                               " OR workflow_templates.description" + like +
                               " OR workflow_template_categories.name" + like + ")";
    std::string text;
    std::vector<orm::Arg> args;
    // Every keyword adds one clause with three placeholders and so three copies of its pattern;
    // two keywords bind six arguments.
    for (const std::string& k : keywords) {
      if (!text.empty()) text += " OR ";
      text += clause;
      // A keyword's "%", "_" and backslashes are the characters themselves.
      const std::string pattern = "%" + database::templateSearchLikeEscaper.Replace(k) + "%";
      args.emplace_back(pattern);
      args.emplace_back(pattern);
      args.emplace_back(pattern);
    }
    q.Where("?", orm::Expr::FromParts(std::move(text), std::move(args)));
  }

  WorkflowTemplatePage page;
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count workflow templates: %w", total.error()));
  page.Total = *total;
  orm::Query<WorkflowTemplatePO> rows = q;
  // Only the template's columns are selected, so the joined category's own id and status do not
  // get into the rows. Ordering by id settles equal sort_order values, without which neighbouring
  // pages could repeat or miss a row.
  rows.Select("workflow_templates.*")
      .Order("workflow_templates.sort_order ASC, workflow_templates.id ASC");
  if (option.Limit > 0) rows.Limit(option.Limit);
  if (option.Offset > 0) rows.Offset(option.Offset);
  if (Status st = findWorkflowTemplates(rows, ctx, &page.Templates); !st) {
    return Fail(Errorf("list workflow templates: %w", st.error()));
  }
  return page;
}

}  // namespace zelnor::workflow
