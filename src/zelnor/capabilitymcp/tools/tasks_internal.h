// The helpers that the files of tools and its tests share, kept out of its public header tasks.h.
#pragma once

#include "zelnor/capabilitymcp/tools/tasks.h"

namespace zelnor::capabilitymcp {

// The delivery assessment of a task result. Pure; never fails.
plomTaskDeliveryAssessment assessPlomTaskDelivery(const capabilitytasks::Result& result);

}  // namespace zelnor::capabilitymcp
