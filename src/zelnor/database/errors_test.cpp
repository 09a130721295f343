/*
 * Checks the sentinels as a set, the idempotency error as a plain record and as an error value,
 * and the unique-violation test on fixed texts and on failures from real databases. The set-wide
 * tests loop over a table expanded from errors.def, so a new line there is covered without editing
 * them. Separate tests pin the wrapping pair and the alias by name.
 */
#include "zelnor/database/errors.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/database/resourcedomain/errors.h"

namespace zelnor::database {
namespace {

// One entry per line of errors.def.
struct Sentinel {
  const char* name;
  // Held as an address, so tests can compare object identity and not just text.
  const zelnor::Error* error;
  const char* text;            // the listed text; nullptr when it comes from another error
  const zelnor::Error* wraps;  // the sentinel whose text it takes and which it wraps
  const zelnor::Error* names;  // the other package's object that it is a second name of
};

// Expands errors.def once more, this time into table rows. The macro used on a line decides which
// of text, wraps and names is non-null, and exactly one of them is. Rows store only addresses and
// literals, so no sentinel is copied.
const std::vector<Sentinel>& Sentinels() {
  static const std::vector<Sentinel> list = {
#define ZELNOR_SENTINEL(name, text) {#name, &name, text, nullptr, nullptr},
#define ZELNOR_SENTINEL_WRAPPING(name, wrapped) {#name, &name, nullptr, &wrapped, nullptr},
#define ZELNOR_SENTINEL_ALIAS(name, target) {#name, &name, nullptr, nullptr, &target},
#include "zelnor/database/errors.def"
#undef ZELNOR_SENTINEL
#undef ZELNOR_SENTINEL_WRAPPING
#undef ZELNOR_SENTINEL_ALIAS
  };
  return list;
}

// True when both entries are one error object.
bool SameObject(const Sentinel& a, const Sentinel& b) { return a.error == b.error; }

// Each row takes just one of the three branches below, chosen by its non-null field; the checks
// before them apply to every kind of sentinel.
TEST(SentinelTest, EachIsTheErrorItsLineDescribes) {
  for (const Sentinel& s : Sentinels()) {
    ASSERT_FALSE(s.error->IsNil()) << s.name;
    EXPECT_FALSE(s.error->Text().empty()) << s.name;
    // A sentinel carries no idempotency record; otherwise As on an unrelated error could find one.
    EXPECT_EQ(s.error->As<IdempotentViolationError>(), nullptr) << s.name;
    if (s.text != nullptr) {
      EXPECT_EQ(s.error->Text(), s.text) << s.name;
      // With no causes, a plain sentinel cannot match another one through its cause tree.
      EXPECT_TRUE(s.error->Causes().empty()) << s.name;
    }
    if (s.wraps != nullptr) {
      EXPECT_EQ(s.error->Text(), s.wraps->Text()) << s.name;
      EXPECT_TRUE(s.error->Is(*s.wraps)) << s.name;
      // Matching runs one way: the wrapping error matches the wrapped one, but not the reverse.
      EXPECT_FALSE(s.wraps->Is(*s.error)) << s.name;
      EXPECT_FALSE(*s.error == *s.wraps) << s.name;
    }
    if (s.names != nullptr) {
      // Compares addresses, because an alias must be the very same object and not an equal copy.
      EXPECT_EQ(s.error, s.names) << s.name;
    }
  }
}

// Goes through ordered pairs, so each pair of sentinels is checked in both directions.
TEST(SentinelTest, DistinctSentinelsNeverMatchEachOther) {
  for (const Sentinel& a : Sentinels()) {
    for (const Sentinel& b : Sentinels()) {
      // Skips a row paired with itself, and also two names bound to one object.
      if (SameObject(a, b)) continue;
      EXPECT_FALSE(*a.error == *b.error) << a.name << " and " << b.name;
      // Only the direction from wrapper to wrapped is excused, and only for direct wrapping. If A
      // wrapped B and B wrapped C, A would match C and fail here, so a longer chain in errors.def
      // needs a change to this test.
      if (a.wraps == b.error) continue;  // the declared wrapping
      EXPECT_FALSE(a.error->Is(*b.error)) << a.name << " matches " << b.name;
    }
  }
}

// Callers and the JSON error output see only texts: two sentinels share one only when one wraps
// the other.
TEST(SentinelTest, NoTwoSentinelsShareATextUnlessOneWrapsTheOther) {
  std::map<std::string, const Sentinel*> by_text;
  for (const Sentinel& s : Sentinels()) {
    // When the text is already present, emplace keeps the earlier entry and returns it, so a later
    // sentinel is compared with the first one that had that text.
    auto [it, inserted] = by_text.emplace(s.error->Text(), &s);
    if (inserted) continue;
    const Sentinel& other = *it->second;
    EXPECT_TRUE(SameObject(s, other) || s.wraps == other.error || other.wraps == s.error)
        << s.name << " and " << other.name << " share \"" << s.error->Text() << "\"";
  }
}

// Covers one and two levels of %w around every sentinel, then a single error with two causes.
TEST(SentinelTest, WrappedSentinelsStillMatch) {
  for (const Sentinel& s : Sentinels()) {
    zelnor::Error wrapped = Errorf("step failed: %w", *s.error);
    EXPECT_TRUE(wrapped.Is(*s.error)) << s.name;
    EXPECT_TRUE(Errorf("outer: %w", wrapped).Is(*s.error)) << s.name;
    EXPECT_EQ(wrapped.Text(), "step failed: " + s.error->Text()) << s.name;
  }
  // Two causes: the error matches each.
  zelnor::Error both =
      Errorf("%w: %w", ErrAgentPlatformFinalizeConflict, ErrAgentPlatformNativeGenerationActive);
  EXPECT_TRUE(both.Is(ErrAgentPlatformFinalizeConflict));
  EXPECT_TRUE(both.Is(ErrAgentPlatformNativeGenerationActive));
  // A third sentinel guards against an error with several causes matching too much.
  EXPECT_FALSE(both.Is(ErrAgentPlatformSnapshotNotWritable));
}

// Callers testing for ErrAccountDeleting also catch ErrProjectDeleted, while a test for
// ErrProjectDeleted stays specific, even though the two texts are equal.
TEST(SentinelTest, ProjectDeletedWrapsAccountDeleting) {
  EXPECT_EQ(ErrProjectDeleted.Text(), ErrAccountDeleting.Text());
  EXPECT_TRUE(ErrProjectDeleted.Is(ErrAccountDeleting));
  EXPECT_FALSE(ErrAccountDeleting.Is(ErrProjectDeleted));
  EXPECT_FALSE(ErrProjectDeleted == ErrAccountDeleting);
  zelnor::Error wrapped = Errorf("create project: %w", ErrProjectDeleted);
  EXPECT_TRUE(wrapped.Is(ErrAccountDeleting));
  EXPECT_TRUE(wrapped.Is(ErrProjectDeleted));
  EXPECT_FALSE(Errorf("x: %w", ErrAccountDeleting).Is(ErrProjectDeleted));
}

// Either name must work in Is, whichever one was used to wrap the error.
TEST(SentinelTest, LegacyResourceReadOnlyIsTheResourceDomainsObject) {
  EXPECT_TRUE(ErrLegacyResourceReadOnly == resourcedomain::ErrLegacyResourceReadOnly);
  EXPECT_EQ(&ErrLegacyResourceReadOnly, &resourcedomain::ErrLegacyResourceReadOnly);
  EXPECT_TRUE(
      Errorf("write: %w", resourcedomain::ErrLegacyResourceReadOnly).Is(ErrLegacyResourceReadOnly));
  EXPECT_TRUE(
      Errorf("write: %w", ErrLegacyResourceReadOnly).Is(resourcedomain::ErrLegacyResourceReadOnly));
}

// Builds the record directly, without New, to test its text on its own: message "m" gives "m"
// without a cause and "m: c" with cause "c".
TEST(IdempotentViolationErrorTest, TextCauseAndCode) {
  IdempotentViolationError bare{"IDEMPOTENT_VIOLATION", "m", {}};
  EXPECT_EQ(bare.Error(), "m");
  EXPECT_TRUE(bare.Unwrap().IsNil());
  EXPECT_EQ(bare.GetCode(), "IDEMPOTENT_VIOLATION");

  const zelnor::Error cause = zelnor::Error::New("c");
  IdempotentViolationError with_cause{"IDEMPOTENT_VIOLATION", "m", cause};
  EXPECT_EQ(with_cause.Error(), "m: c");
  EXPECT_TRUE(with_cause.Unwrap() == cause);
  EXPECT_EQ(with_cause.Unwrap().Text(), "c");
}

TEST(IdempotentViolationErrorTest, AsAnErrorValue) {
  const zelnor::Error cause = zelnor::Error::New("duplicate key value violates unique constraint");
  zelnor::Error err = IdempotentViolationError::New(
      "IDEMPOTENT_VIOLATION", "canvas snapshot already exists (idempotent violation)", cause);
  EXPECT_EQ(err.Text(),
            "canvas snapshot already exists (idempotent violation): duplicate key value violates "
            "unique constraint");
  // Is reaches the cause because New also passes it in the list of causes, not only inside the
  // record.
  EXPECT_TRUE(err.Is(cause));
  const IdempotentViolationError* typed = Errorf("save: %w", err).As<IdempotentViolationError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetCode(), "IDEMPOTENT_VIOLATION");
  EXPECT_TRUE(typed->Unwrap() == cause);

  // The omitted third argument defaults to a nil error, which must not show up as a cause.
  zelnor::Error bare = IdempotentViolationError::New("C", "only message");
  EXPECT_EQ(bare.Text(), "only message");
  EXPECT_TRUE(bare.Causes().empty());
  ASSERT_NE(bare.As<IdempotentViolationError>(), nullptr);
  EXPECT_TRUE(bare.As<IdempotentViolationError>()->Unwrap().IsNil());
}

TEST(IsUniqueConstraintViolationTest, Texts) {
  struct Case {
    const char* text;
    bool want;
  };
  // The true cases mix upper and lower case. The false ones are near misses: "foreign key
  // constraint" contains none of the phrases, and "unique violation" lacks the word "constraint".
  const Case cases[] = {
      {"ERROR: duplicate key value violates unique constraint \"pk\" (SQLSTATE 23505)", true},
      {"UNIQUE constraint failed: t.id", true},
      {"violates UNIQUE CONSTRAINT somewhere", true},
      {"Duplicate Key in index", true},
      {"ERROR: insert or update on table \"a\" violates foreign key constraint \"fk\" (SQLSTATE "
       "23503)",
       false},
      {"unique violation", false},
      {"duplicate entry", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUniqueConstraintViolation(zelnor::Error::New(c.text)), c.want) << c.text;
  }
  // A nil error is a separate case from the empty text in the table above.
  EXPECT_FALSE(IsUniqueConstraintViolation(zelnor::Error()));
  // Wrapping keeps the cause's text in the outer text, so the phrase is still found.
  EXPECT_TRUE(IsUniqueConstraintViolation(
      Errorf("insert failed: %w", zelnor::Error::New("duplicate key"))));
}

// Runs the same test body once per dialect, since each database words its errors differently.
class UniqueViolationOnDatabaseTest : public testsupport::DialectSessionTest {};

// The lambda uses the dialect as the test name suffix, so a value added here may contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, UniqueViolationOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(UniqueViolationOnDatabaseTest, RealViolationsAreRecognised) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE u (id bigint PRIMARY KEY, code text UNIQUE)"));
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE child (u_id bigint REFERENCES u (id))"));
  // The inserts below collide with this row, (1, 'a'), on one column at a time.
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (1, 'a')"));

  // Repeats id 1 with a new code, so only the primary key is violated.
  Result<int64_t> dup_key = db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (1, 'b')");
  ASSERT_FALSE(dup_key.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup_key.error())) << dup_key.error().Text();

  // Uses a new id and repeats code 'a', so only the UNIQUE column is violated.
  Result<int64_t> dup_code = db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (2, 'a')");
  ASSERT_FALSE(dup_code.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup_code.error())) << dup_code.error().Text();

  if (postgres()) {  // SQLite does not enforce foreign keys unless asked to
    // No row in u has id 99, so this fails on the foreign key, a constraint error that must not be
    // taken for a duplicate.
    Result<int64_t> fk = db_.Exec(ctx, "INSERT INTO child (u_id) VALUES (99)");
    ASSERT_FALSE(fk.has_value());
    EXPECT_FALSE(IsUniqueConstraintViolation(fk.error())) << fk.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::database
