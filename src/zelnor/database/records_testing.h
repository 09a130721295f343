// Test helpers for the row records of a store family (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include "zelnor/orm/schema.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// Each record's declaration builds without error and names the table that TableName() gives:
//   ExpectRecordsDeclared<ThreadPO, SharePO>();
template <class... Records>
void ExpectRecordsDeclared() {
  (
      [] {
        const orm::Schema& schema = Records::OrmSchema();
        EXPECT_TRUE(schema.error().IsNil())
            << Records::TableName() << ": " << schema.error().Text();
        EXPECT_EQ(schema.table(), Records::TableName());
      }(),
      ...);
}

}  // namespace zelnor::database::testsupport
