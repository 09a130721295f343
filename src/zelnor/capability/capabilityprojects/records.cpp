/*
 * Maps the members of the project records to their JSON keys. Each JsonRecord builds its table on
 * the first call and returns the same object afterwards; the table is never freed, so the
 * reference outlives static destruction. A key marked kOmitEmpty disappears when its value is
 * empty, and the others are written regardless, so adding or removing that mark changes the wire
 * format.
 */
#include "zelnor/capability/capabilityprojects/records.h"

namespace zelnor::capabilityprojects {

using json::kOmitEmpty;

// No key is optional here: a project with an empty title still carries the title key.
const json::Record<Project>& Project::JsonRecord() {
  static const auto& r = *new auto(json::Record<Project>("Project")
                                       .Field("project_id", &Project::ProjectID)
                                       .Field("workspace_id", &Project::WorkspaceID)
                                       .Field("title", &Project::Title)
                                       .Field("type", &Project::Type));
  return r;
}

// The member PageNumber travels under the key page, so the two names must not be assumed equal. A
// total of 0 is still written.
const json::Record<Page>& Page::JsonRecord() {
  static const auto& r = *new auto(json::Record<Page>("Page")
                                       .Field("items", &Page::Items)
                                       .Field("page", &Page::PageNumber)
                                       .Field("page_size", &Page::PageSize)
                                       .Field("total", &Page::Total)
                                       .Field("total_pages", &Page::TotalPages));
  return r;
}

const json::Record<GetRequest>& GetRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<GetRequest>("GetRequest").Field("project_id", &GetRequest::ProjectID));
  return r;
}

// Every key may be left out, so a request with nothing set encodes as an empty object.
const json::Record<ListRequest>& ListRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<ListRequest>("ListRequest")
                                       .Field("page", &ListRequest::Page, kOmitEmpty)
                                       .Field("page_size", &ListRequest::PageSize, kOmitEmpty)
                                       .Field("category", &ListRequest::Category, kOmitEmpty)
                                       .Field("keyword", &ListRequest::Keyword, kOmitEmpty));
  return r;
}

// Title and type are written even when empty, unlike the title of an update.
const json::Record<CreateRequest>& CreateRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<CreateRequest>("CreateRequest")
                                       .Field("title", &CreateRequest::Title)
                                       .Field("type", &CreateRequest::Type));
  return r;
}

// An update without a title encodes as project_id alone.
const json::Record<UpdateRequest>& UpdateRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<UpdateRequest>("UpdateRequest")
                                       .Field("project_id", &UpdateRequest::ProjectID)
                                       .Field("title", &UpdateRequest::Title, kOmitEmpty));
  return r;
}

// Confirm lacks kOmitEmpty, so a false value is spelled out in the text instead of vanishing.
const json::Record<DeleteRequest>& DeleteRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<DeleteRequest>("DeleteRequest")
                                       .Field("project_id", &DeleteRequest::ProjectID)
                                       .Field("confirm", &DeleteRequest::Confirm));
  return r;
}

// A false soft_deleted is written too, so a reader can tell it from a missing key.
const json::Record<DeleteResult>& DeleteResult::JsonRecord() {
  static const auto& r = *new auto(json::Record<DeleteResult>("DeleteResult")
                                       .Field("project_id", &DeleteResult::ProjectID)
                                       .Field("soft_deleted", &DeleteResult::SoftDeleted));
  return r;
}

}  // namespace zelnor::capabilityprojects
