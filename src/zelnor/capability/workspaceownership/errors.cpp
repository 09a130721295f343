// The sentinels that workspaceownership.h declares: built before main, each compared by identity
// (the only objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/workspaceownership/workspaceownership.h"

namespace zelnor::workspaceownership {

const Error ErrWorkspaceSelectionInvalid = Error::New("invalid workspace selection");
const Error ErrWorkspaceSelectionConflict = Error::New("conflicting workspace selections");
const Error ErrWorkspaceAliasUnavailable = Error::New("workspace alias resolver unavailable");
const Error ErrMappingConflict = Error::New("WORKSPACE_HISTORY_MAPPING_CONFLICT");
const Error ErrMappingNotFound = Error::New("WORKSPACE_HISTORY_MAPPING_NOT_FOUND");
const Error ErrMappingUnavailable = Error::New("WORKSPACE_HISTORY_MAPPING_UNAVAILABLE");
const Error ErrConflict = Error::New("resource workspace ownership conflicts with its project");
const Error ErrProjectMissing = Error::New("resource project ownership row is missing");

}  // namespace zelnor::workspaceownership
