/*
 * Passes the six record types to one shared declaration check, so a new record type is covered
 * once it joins the template argument list.
 */
#include "zelnor/database/workspace/assetlibrary/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AssetLibraryRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AssetLibraryFolderPO, AssetLibraryCollectionPO,
                                     AssetLibraryMigrationPO, LibraryResourceVersionPO,
                                     AssetLibraryIngestPO, AssetLibraryProductProfilePO>();
}

}  // namespace
}  // namespace zelnor::database
