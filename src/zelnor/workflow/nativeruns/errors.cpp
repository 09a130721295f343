// The sentinels that start_commands.h, capability_generation.h, launch.h declare: built before
// main, each compared by identity (the only objects of this file, which the static-initialisation
// check allows for them).
#include "zelnor/workflow/nativeruns/capability_generation.h"
#include "zelnor/workflow/nativeruns/launch.h"
#include "zelnor/workflow/nativeruns/start_commands.h"

namespace zelnor::workflow {

const Error ErrNativeMemberDispatchAttention =
    Error::New("native workflow acceptance requires reconciliation");
const Error ErrCapabilityGenerationLaunchClosed = Error::New("capability generation launch closed");
const Error ErrNativeWorkflowLaunchClosed = Error::New("native workflow launch no longer allowed");

}  // namespace zelnor::workflow
