// The transfers as the commands use them (the Transfers collaborator), and the operations in the
// shapes its slots take: the upload error envelope and the saving of a download.
//
//   transfers.writeUploadError = writeUploadError;
//   transfers.saveDownload = saveDownloadJSON;
//   UseTransferClientOptions(transfers, [] { return TransferClientOptions{...}; });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityassets/records.h"
#include "zelnor/capability/capabilitycatalog/records.h"
#include "zelnor/capability/capabilityresources/records.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitycli/transfer.h"

namespace zelnor::capabilitycli {

// The media transfers of the commands; an empty slot means the build lacks that transfer.
struct Transfers {
  std::function<Result<capabilityresources::Resource>(
      const Context&, Session&, std::string_view project, std::string_view file,
      std::string_view request_id, std::string_view content_type)>
      uploadResource;
  std::function<Result<capabilityresources::Resource>(
      const Context&, Session&, std::string_view project, std::string_view file,
      std::string_view request_id, std::string_view content_type)>
      uploadInjectedResource;
  // Local checks of the upload file in host-managed mode, before connecting.
  std::function<Status(std::string_view file)> inspectInjectedResourceUploadFile;
  std::function<Result<capabilityassets::Asset>(const Context&, Session&, std::string_view file,
                                                std::string_view request_id,
                                                std::string_view content_type)>
      uploadAsset;
  // Saves a download into a new private file; returns the JSON of the saved-download record.
  std::function<Result<std::string>(const Context&, const capabilitycatalog::Download&,
                                    std::string_view out_path)>
      saveDownload;
  // Writes the upload error envelope when err holds a resource upload error (stage "file" for a
  // failed inspection) and returns its exit code; nullopt for any other error.
  std::function<std::optional<int>(const Writer& errOut, const Error& err)> writeUploadError;
};

// The transfers of this build: uploads and downloads through production transfer clients.
Transfers DefaultTransfers();

// The message of every failure at stage "file" without a size error.
inline constexpr std::string_view kUploadFileMessage =
    "Cannot read upload file, or file is not regular, changed, empty or larger than 32 MiB.";

// Replaces the transfer slots (resource, host-managed and asset uploads, saving a download) by ones
// whose transfer clients are built from options(), called afresh for every transfer. Only test
// executables use it, to reach object stores of their own.
void UseTransferClientOptions(Transfers& transfers, std::function<TransferClientOptions()> options);

}  // namespace zelnor::capabilitycli
