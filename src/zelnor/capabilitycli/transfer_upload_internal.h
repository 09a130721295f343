// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// transfer_upload.h.
#pragma once

#include "zelnor/capabilitycli/transfer_upload.h"

namespace zelnor::capabilitycli {

// A resource upload of at most 32 MiB. Errors hold a resourceUploadError with the stage reached
// ("file", "begin", "transfer", "complete") and the upload id known then, and carry transfer
// diagnostics with a duration.
Result<capabilityresources::Resource> uploadResource(const Context& ctx, Session& session,
                                                     std::string_view project_id,
                                                     std::string_view file,
                                                     std::string_view request_id,
                                                     std::string_view content_type,
                                                     const UploadSettings& settings = {});

// The host-managed resource upload: up to 32 MiB as uploadResource; above that, up to 50 MiB only
// when the service's begin tool declares size_bytes as an integer from 1 to 52428800 (otherwise a
// size error at stage "file" with maximum 33554432, after one tools/list request).
Result<capabilityresources::Resource> uploadInjectedResource(const Context& ctx, Session& session,
                                                             std::string_view project_id,
                                                             std::string_view file,
                                                             std::string_view request_id,
                                                             std::string_view content_type,
                                                             const UploadSettings& settings = {});

// An asset-library upload of at most 32 MiB. Errors are not resourceUploadErrors; they carry
// transfer diagnostics with a duration (transfer_stage "file" unless the failure brought its own).
Result<capabilityassets::Asset> uploadAsset(const Context& ctx, Session& session,
                                            std::string_view file, std::string_view request_id,
                                            std::string_view content_type,
                                            const UploadSettings& settings = {});

}  // namespace zelnor::capabilitycli
