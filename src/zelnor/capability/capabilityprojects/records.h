// Wire records of the project tools: arguments and structured results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"

namespace zelnor::capabilityprojects {

// Callers fill these records by position, as in Project{"p1", "w1", "A", "t"}. All four members
// are strings, so swapping two of them would still compile and silently exchange their values.
struct Project {
  std::string ProjectID;
  std::string WorkspaceID;
  std::string Title;
  std::string Type;

  static const json::Record<Project>& JsonRecord();
  friend bool operator==(const Project&, const Project&) = default;
};

struct Page {
  // An empty vector is a different value from no vector: the first is written as [], the second as
  // null, and equality tells them apart too.
  std::optional<std::vector<Project>> Items;  // null when absent
  int64_t PageNumber = 0;  // key "page" (a member may not share the record's name)
  int64_t PageSize = 0;
  int64_t Total = 0;  // number of matching projects
  // Stored as given, like Total and PageSize; no code in this struct derives it or checks that the
  // three agree.
  int64_t TotalPages = 0;

  static const json::Record<Page>& JsonRecord();
  friend bool operator==(const Page&, const Page&) = default;
};

struct GetRequest {
  std::string ProjectID;

  static const json::Record<GetRequest>& JsonRecord();
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// Zero numbers and empty strings are left out when encoding, so a default ListRequest becomes {}
// and an explicit page 0 looks the same as an unset one.
struct ListRequest {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Category;
  std::string Keyword;

  static const json::Record<ListRequest>& JsonRecord();
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct CreateRequest {
  std::string Title;
  std::string Type;

  static const json::Record<CreateRequest>& JsonRecord();
  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

struct UpdateRequest {
  std::string ProjectID;
  std::optional<std::string> Title;  // absent: no "title" key; present and empty: sent as ""

  static const json::Record<UpdateRequest>& JsonRecord();
  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

struct DeleteRequest {
  std::string ProjectID;
  // Written even when false, so an unconfirmed request still carries "confirm":false.
  bool Confirm = false;

  static const json::Record<DeleteRequest>& JsonRecord();
  friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

struct DeleteResult {
  std::string ProjectID;
  bool SoftDeleted = false;

  static const json::Record<DeleteResult>& JsonRecord();
  friend bool operator==(const DeleteResult&, const DeleteResult&) = default;
};

}  // namespace zelnor::capabilityprojects
