/*
 * Puts one table of ids through UsableID, BlankID and CheckCallerID. A padded id such as " abc" is
 * neither usable nor blank, so the two predicates are not opposites.
 */
#include "zelnor/database/caller_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

TEST(CallerIDTest, BlankAndPaddedIdsAreRefused) {
  struct Case {
    std::string id;
    bool usable;
  };
  // White space inside an id, as in "a b", is allowed; only the ends count.
  const std::vector<Case> cases = {
      {"abc", true},   {"a b", true},    {"", false},      {"  ", false},
      {" abc", false}, {"abc\t", false}, {"\nabc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(UsableID(c.id), c.usable);
    // The expected value is worked out without TrimSpace and knows just space, tab and newline; a
    // case with other white space needs it added here.
    EXPECT_EQ(BlankID(c.id), c.id.find_first_not_of(" \t\n") == std::string::npos);
    const Status st = CheckCallerID("comment id", c.id);
    EXPECT_EQ(st.ok(), c.usable);
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
    }
  }
  EXPECT_EQ(CheckCallerID("comment id", "  ").error().Text(),
            "comment id \"  \" is blank or padded: record not found");
}

}  // namespace
}  // namespace zelnor::database
