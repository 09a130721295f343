/*
 * Builds the typed error of a failed upload stage, keeping stage, upload id and cause readable as
 * fields.
 */
#include "zelnor/capabilitycli/core/upload_error.h"

#include <utility>

namespace zelnor::capabilitycli {

Error NewResourceUploadError(std::string stage, std::string upload_id, Error cause) {
  // Must precede the move of stage below.
  std::string text = "resource upload failed during " + stage;
  return Error::Typed<resourceUploadError>(
      std::move(text), resourceUploadError{std::move(stage), std::move(upload_id), cause}, {cause});
}

}  // namespace zelnor::capabilitycli
