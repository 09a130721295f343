// The state of the ad agent's schedule store.
#pragma once

// Its slots are the family's internal helpers (locks_internal.h).
