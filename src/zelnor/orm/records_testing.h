// Records shared by the orm tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {}

namespace zelnor::orm::testsupport {
// This namespace hides zelnor::testsupport; what is not declared here is found there, so
// `testsupport::X` names the shared support whether or not this header is in the unit.
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// One field of every column type.
struct Probe {
  int64_t ID = 0;
  std::string Name;
  std::string Code;
  int64_t Big = 0;
  int32_t Medium = 0;
  // The check chk_probes_small lets 0 through and refuses -1.
  int16_t Small = 0;
  double Ratio = 0;
  bool Flag = false;
  Time At;
  Json Doc;
  Bytes Blob;
  // In the three optional fields nullopt stands for NULL, so an empty string or a 0 here remains a
  // value of its own.
  std::optional<std::string> MaybeText;
  std::optional<int64_t> MaybeInt;
  std::optional<Time> MaybeAt;
  // There is a default and no InsertZero, so an empty Status is left out of the insert and comes
  // back as 'new'.
  std::string Status;
  std::string GlobalUID;
  // Still present in fields() and found by FindField("Scratch"), but FindColumn("scratch") gives
  // null.
  std::string Scratch;  // not stored
  Time CreatedAt;
  Time UpdatedAt;

  // Built on the first call and then shared, so pointers from its lookups stay valid between
  // calls. Indexes asked for on fields come ahead of the one from AddIndex: idx_probes_name,
  // idx_probes_code (unique), idx_probes_uid_status, then idx_probes_status_partial.
  static const Schema& OrmSchema() {
    static const Schema schema =
        Declare<Probe>("probes")
            .Field("ID", &Probe::ID, PrimaryKey, AutoIncrement)
            .Field("Name", &Probe::Name, Index())
            .Field("Code", &Probe::Code, Size(32), NotNull, Unique)
            .Field("Big", &Probe::Big)
            .Field("Medium", &Probe::Medium)
            .Field("Small", &Probe::Small)
            .Field("Ratio", &Probe::Ratio)
            .Field("Flag", &Probe::Flag)
            .Field("At", &Probe::At)
            .Field("Doc", &Probe::Doc)
            .Field("Blob", &Probe::Blob)
            .Field("MaybeText", &Probe::MaybeText)
            .Field("MaybeInt", &Probe::MaybeInt)
            .Field("MaybeAt", &Probe::MaybeAt)
            .Field("Status", &Probe::Status, NotNull, Default("'new'"))
            .Field("GlobalUID", &Probe::GlobalUID, Index("idx_probes_uid_status"))
            .Field("Scratch", &Probe::Scratch, NotStored)
            .Field("CreatedAt", &Probe::CreatedAt)
            .Field("UpdatedAt", &Probe::UpdatedAt)
            .AddIndex(
                IndexDef{"idx_probes_status_partial", {"status"}, false, "status <> 'done'", ""})
            .Check("chk_probes_small", "small >= 0")
            .Build();
    return schema;
  }
};

// The same table with one more field: migrating it adds the column.
struct ProbeV2 {
  int64_t ID = 0;
  std::string Code;
  // NOT NULL can be added to a table that already has rows because the default gives those rows a
  // value, 'x'.
  std::string Extra;
  static const Schema& OrmSchema() {
    // Modifiers are chained calls here, and each changes the field declared just before it, so
    // moving a Field call changes what they apply to. Index() after Extra yields idx_probes_extra.
    static const Schema schema = Declare<ProbeV2>("probes")
                                     .Field("ID", &ProbeV2::ID)
                                     .PrimaryKey()
                                     .AutoIncrement()
                                     .Field("Code", &ProbeV2::Code)
                                     .Size(32)
                                     .NotNull()
                                     .Field("Extra", &ProbeV2::Extra)
                                     .NotNull()
                                     .Default("'x'")
                                     .Index()
                                     .Build();
    return schema;
  }
};

// A soft-delete record with a hook.
struct Note {
  int64_t ID = 0;
  std::string Title;
  // Zero means "use the default": a note inserted with 0 reads back 1, while 5 is written as 5.
  int64_t Version = 0;
  Time CreatedAt;
  Time UpdatedAt;
  // Has to be a std::optional<Time>, or SoftDelete() puts an error on the schema. nullopt marks a
  // live row.
  std::optional<Time> DeletedAt;
  static const Schema& OrmSchema() {
    static const Schema schema = Declare<Note>("notes")
                                     .Field("ID", &Note::ID)
                                     .PrimaryKey()
                                     .AutoIncrement()
                                     .Field("Title", &Note::Title)
                                     .NotNull()
                                     .Field("Version", &Note::Version)
                                     .NotNull()
                                     .Default("1")
                                     .Field("CreatedAt", &Note::CreatedAt)
                                     .Field("UpdatedAt", &Note::UpdatedAt)
                                     .Field("DeletedAt", &Note::DeletedAt)
                                     .SoftDelete()
                                     .Index()
                                     .BeforeCreate([](const Context&, Session&, Note& n) -> Status {
                                       // An error from the hook stops the create and reaches the
                                       // caller unchanged.
                                       if (n.Title == "forbidden")
                                         return Errorf("title %q is not allowed", n.Title);
                                       // Works through the reference, so the record handed to the
                                       // hook itself gets the new title.
                                       if (n.Title.empty()) n.Title = "untitled";
                                       return Ok();
                                     })
                                     .Build();
    return schema;
  }
};

// A composite key without auto increment.
struct Pin {
  // UserID and ProjectID are both marked as key, so primary_key() lists them in that order.
  // Neither is generated by the database, so the caller must set both before an insert.
  std::string UserID;
  std::string ProjectID;
  // Without a default, a zero position is written as 0 rather than left out.
  int64_t Position = 0;
  Time CreatedAt;
  static const Schema& OrmSchema() {
    static const Schema schema = Declare<Pin>("pins")
                                     .Field("UserID", &Pin::UserID)
                                     .PrimaryKey()
                                     .Field("ProjectID", &Pin::ProjectID)
                                     .PrimaryKey()
                                     .Field("Position", &Pin::Position)
                                     .Field("CreatedAt", &Pin::CreatedAt)
                                     .Build();
    return schema;
  }
};

// A projection: some columns of probes plus a computed one.
struct ProbeSummary {
  int64_t ID = 0;
  std::string Code;
  // Matched by column name, so a query has to call its computed column "twice" to fill this field.
  int64_t Twice = 0;
  static const Schema& OrmSchema() {
    // No table name is given, so has_table() is false and the schema serves only to map result
    // rows.
    static const Schema schema = Declare<ProbeSummary>()
                                     .Field("ID", &ProbeSummary::ID)
                                     .Field("Code", &ProbeSummary::Code)
                                     .Field("Twice", &ProbeSummary::Twice)
                                     .Build();
    return schema;
  }
};

// A projection that embeds a whole record and adds a column.
struct RankedProbe {
  // Embedding flattens this member: the 19 fields of Probe take positions 0 to 18 and Rank follows
  // at 19.
  Probe P;
  int64_t Rank = 0;
};

// Declared by a free function found by argument-dependent lookup.
inline const Schema& OrmSchema(const RankedProbe*) {
  // Embed fetches Probe's schema first and copies its field definitions, key flag included.
  // Probe's indexes, check and table name do not come along. The function's pointer parameter only
  // selects the overload; SchemaOf passes null and it is not read.
  static const Schema schema =
      Declare<RankedProbe>().Embed(&RankedProbe::P).Field("Rank", &RankedProbe::Rank).Build();
  return schema;
}

}  // namespace zelnor::orm::testsupport
