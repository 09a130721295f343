// The MIME sniffer of uploads.
//
// Properties: only the first 512 bytes count, and the answer is a type with a "/".
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitycli/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = zelnor::fuzz::Bytes(data, size);
  const std::string type = zelnor::capabilitycli::SniffContentType(bytes);
  ZELNOR_FUZZ_CHECK(type.find('/') != std::string::npos);
  if (bytes.size() > zelnor::capabilitycli::kSniffBytes) {
    ZELNOR_FUZZ_CHECK(zelnor::capabilitycli::SniffContentType(
                          bytes.substr(0, zelnor::capabilitycli::kSniffBytes)) == type);
  }
  (void)zelnor::capabilitycli::NormalizeUploadContentType(bytes);
  return 0;
}
