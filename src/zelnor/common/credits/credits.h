// The errors and metrics of the credit service client. The client itself belongs to the host
// service; these are the parts other packages share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/common/slots/slots.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::common::credits {

// "insufficient_credits".
extern const Error ErrInsufficientCredits;

// A failed call to the credit service. Body (the raw answer) is never part of the error text.
struct CreditAPIError {
  std::string Operation;
  int64_t HTTPStatus = 0;
  int64_t Code = 0;  // the service's business code
  std::string Message;
  std::string Body;

  // "credit %s failed: code=%d message=%s" with a business code, else "credit %s failed:
  // http_status=%d message=%s" with an HTTP status, else "credit %s failed: %s".
  std::string Error() const;
};

// An error carrying the CreditAPIError (found again with As<CreditAPIError>()).
zelnor::Error NewCreditAPIError(CreditAPIError e);

// True when err is or wraps ErrInsufficientCredits, or a CreditAPIError whose business code is 2001
// or 2010.
bool IsInsufficientCreditsError(const zelnor::Error& err);

// The slots of the deduction observers: at most 16 run at a time.
slots::Slots& DeductionObserverSlots();

// credits_call_total (method, status, error_type, api_version).
std::shared_ptr<obs::CounterVec> CreditsCallTotal();
// credits_call_duration_ms (method, api_version): a summary with the quantiles 0.5, 0.9 and 0.99.
std::shared_ptr<obs::SummaryVec> CreditsCallDuration();
// credits_attribution_total (operation, actor_type, status).
std::shared_ptr<obs::CounterVec> CreditsAttributionTotal();

// The package's start-up step: creates the slots and registers the three metrics, in this order,
// with the default registry. A failed registration ends the process.
void Init();

}  // namespace zelnor::common::credits
