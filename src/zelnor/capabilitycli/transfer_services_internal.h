// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// transfer_services.h.
#pragma once

#include "zelnor/capabilitycli/transfer_services.h"

namespace zelnor::capabilitycli {

// Prints the upload error envelope of ue on errOut as one line of JSON under "error" and returns
// 5: code "UPLOAD_<STAGE>_FAILED" (or the service's own code NOT_FOUND, UNAUTHENTICATED,
// INVALID_ARGUMENT, PERMISSION_DENIED, IDEMPOTENCY_CONFLICT or DEPENDENCY_UNAVAILABLE when the
// cause holds such a tool failure; UPLOAD_FILE_TOO_LARGE with size_bytes and max_size_bytes for a
// size error at stage "file"), the fixed message of the stage, the stage, the upload id when it has
// the shape of an id, http_status of a refused PUT and the safe diagnostics of the cause.
int writeResourceUploadError(const Writer& errOut, const resourceUploadError& ue);

// writeResourceUploadError for the first resourceUploadError in err's chain (its other lookups see
// err's whole chain); nullopt, with nothing written, when there is none.
std::optional<int> writeUploadError(const Writer& errOut, const Error& err);

// saveDownload of the record's address, expiry and asset identity; the saved-download record as
// compact JSON with its keys in byte order.
Result<std::string> saveDownloadJSON(const Context& ctx,
                                     const capabilitycatalog::Download& download,
                                     std::string_view out_path);

}  // namespace zelnor::capabilitycli
