// The sentinels that release.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/database/publishing/tvrelease/release.h"

namespace zelnor::database::tvrelease {

const Error errIncomplete = Error::New("Zelnor TV migration incomplete");

}  // namespace zelnor::database::tvrelease
