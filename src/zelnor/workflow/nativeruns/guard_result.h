// The answer of a guarded launch step that may say two things at once: whether it recognised the
// run (or, for a cancellation, whether the run is canceled) and an error. Read Err first: a step
// can answer true together with an error.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

struct GuardedStepResult {
  bool Handled = false;  // see each operation for what true means
  Error Err;             // nil when the step succeeded

  bool ok() const { return Err.IsNil(); }
};

}  // namespace zelnor::workflow
