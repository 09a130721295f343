// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// transfer.h.
#pragma once

#include "zelnor/capabilitycli/transfer.h"

namespace zelnor::capabilitycli {

// A request for method and target: the target must be an https URL (scheme in lower case) with a
// host, without user information or fragment (a query is allowed); otherwise
// errInvalidTransferDestination.
Result<http::Request> transferRequest(std::string_view method, std::string_view target,
                                      std::string body = {});

// What must not appear in diagnostics of a transfer: the whole target, then every value of every
// query parameter. A target that does not parse gives the target alone.
std::vector<std::string> transferSecrets(std::string_view target);

// err carrying d with duration_ms set to the time since start (capped at 24 h), made safe; nil for
// a nil err.
Error transferFailure(const Error& err, const capabilitymcp::client::Diagnostics& d,
                      std::chrono::steady_clock::time_point start);

// The path (a final link not followed) must be a regular file (errInvalidUploadFile); above 50 MiB
// is a resourceUploadSizeError with maximum 52428800; an empty file is errEmptyUploadFile.
Result<InjectedUploadFileInfo> inspectInjectedResourceUploadFile(std::string_view path);

// One PUT of body (exactly size bytes) to url. Every header must be Content-Type in any letter
// case and is sent as "Content-Type" (errUnsupportedTransferHeader before anything is sent
// otherwise). A status outside 200-299 is an uploadHTTPError. Every error carries the transfer's
// diagnostics ("request", then "transfer") with its duration.
Status putUpload(const Context& ctx, std::string_view url,
                 const std::map<std::string, std::string>& headers, http::BodyReader body,
                 int64_t size, transferClient& client);

// The same with the whole upload file as the body.
Status putUpload(const Context& ctx, std::string_view url,
                 const std::map<std::string, std::string>& headers, UploadFile& file,
                 transferClient& client);

// Downloads with a new transfer client and closes its idle connections afterwards.
Result<DownloadResult> saveDownload(const Context& ctx, const DownloadTarget& target,
                                    std::string_view out_path, const Clock& now = SystemClock());

// Downloads target into a new private file at out_path (never over an existing path): the answer
// must be exactly 200, its declared length at most 1 GiB, and at most 1 GiB of body is written and
// hashed as it arrives. The bytes go to a private temporary file in the same folder, which is
// flushed to the disk and only then given the name out_path (never replacing a file that appeared
// there meanwhile): out_path holds nothing or the whole file, even after a crash. Unless the
// download completes, the temporary file is closed and removed; one that a killed download left
// is removed by the next download to the same path. Every error carries the transfer's
// diagnostics with its duration.
Result<DownloadResult> saveDownloadWithClient(const Context& ctx, const DownloadTarget& target,
                                              std::string_view out_path, transferClient& client,
                                              const Clock& now = SystemClock());

}  // namespace zelnor::capabilitycli
