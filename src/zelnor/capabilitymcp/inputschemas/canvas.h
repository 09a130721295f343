// The input schemas of the canvas tools.
//
// Object schemas that admit only their declared properties. The read schema carries a "not" (a run
// id and a client request id never together) and the run schema an "allOf" of three presence rules;
// both are enforced on calls and left out of the published wire form.
#pragma once

#include "zelnor/base/error.h"
#include "zelnor/capabilitymcp/inputschemas/builders.h"

namespace zelnor::capabilitymcp {

// The six schemas, keyed "zelnor_canvas_read", "zelnor_canvas_commit",
// "zelnor_canvas_timeline_read", "zelnor_canvas_timeline_commit", "zelnor_canvas_run" and
// "zelnor_canvas_run_cancel"; or the first error met. Every call builds new schemas.
Result<InputSchemas> CanvasInputSchemas();

}  // namespace zelnor::capabilitymcp
