// A planted warning for the build with warnings as errors (ctest: werror_planted_test, which
// expects this file to fail to compile): a Result dropped unread.
#include "zelnor/base/error.h"

namespace {

zelnor::Result<int> plantedCount() { return 1; }

}  // namespace

void PlantedDropOfAResult() { plantedCount(); }
