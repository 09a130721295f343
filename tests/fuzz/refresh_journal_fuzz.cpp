// The refresh journal reader.
//
// Property: a journal that is read is written, read again and written again to the same bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"
#include "zelnor/capabilitymcp/login/refresh_journal_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelnor::capabilitymcp::login::decodeRefreshJournal;
  using zelnor::capabilitymcp::login::refreshJournal;
  zelnor::Result<refreshJournal> j = decodeRefreshJournal(zelnor::fuzz::Bytes(data, size));
  if (!j) return 0;
  if (j->Failure) (void)j->Failure->valid();
  zelnor::Result<std::string> first = zelnor::json::Marshal(*j);
  if (!first) return 0;  // a time outside the years a journal can hold
  zelnor::Result<refreshJournal> back = decodeRefreshJournal(*first);
  ZELNOR_FUZZ_CHECK(back.has_value());
  zelnor::Result<std::string> second = zelnor::json::Marshal(*back);
  ZELNOR_FUZZ_CHECK(second.has_value() && *second == *first);
  return 0;
}
