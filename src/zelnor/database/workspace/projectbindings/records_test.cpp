/*
 * Puts the binding record and a gallery project record through the shared declaration check, as
 * one type list in a single test.
 */
#include "zelnor/database/workspace/projectbindings/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ProjectBindingRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ProjectSkeltProjectBindingPO,
                                     InternalGalleryProjectCreatePO>();
}

}  // namespace
}  // namespace zelnor::database
