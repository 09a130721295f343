// The binding of a template publication to one exact stored object of a resource version, stored
// as JSON.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

struct PublicationMediaBinding {
  std::string ResourceID;
  std::string ResourceVersionID;  // left out when empty
  std::string ObjectKey;
  std::string MediaVersion;
  std::string SHA256;  // left out when empty
  std::string ETag;    // left out when empty
  int64_t Size = 0;

  static const json::Record<PublicationMediaBinding>& JsonRecord();
};

}  // namespace zelnor::database
