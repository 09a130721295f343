// The sentinels that tasks.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/capabilitytasks/tasks.h"

namespace zelnor::capabilitytasks {

const Error ErrConflict = Error::New("TASK_REQUEST_CONFLICT");
const Error ErrProjectBusy = Error::New("PROJECT_TASK_BUSY");
const Error ErrActionStale = Error::New("TARGET_STALE");
const Error errResultPending = Error::New("task producer result still settling");

}  // namespace zelnor::capabilitytasks
