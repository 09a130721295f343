/*
 * Turns failed credit calls into typed errors, decides which of them mean that credits ran out,
 * and owns the process-wide observer slots and metrics. Each shared object is created on first use
 * and never destroyed, so it stays usable during shutdown. Init creates them early and registers
 * the metrics, and must run once per process.
 */
#include "zelnor/common/credits/credits.h"

#include <utility>

#include "zelnor/common/env/env.h"

namespace zelnor::common::credits {

// Matched by identity, not by text: another error reading "insufficient_credits" does not count.
const zelnor::Error ErrInsufficientCredits = zelnor::Error::New("insufficient_credits");

std::string CreditAPIError::Error() const {
  if (Code != 0) return Sprintf("credit %s failed: code=%d message=%s", Operation, Code, Message);
  if (HTTPStatus != 0) {
    return Sprintf("credit %s failed: http_status=%d message=%s", Operation, HTTPStatus, Message);
  }
  return Sprintf("credit %s failed: %s", Operation, Message);
}

// The text is built in its own statement because e is moved into the error afterwards.
zelnor::Error NewCreditAPIError(CreditAPIError e) {
  std::string text = e.Error();
  return zelnor::Error::Typed(std::move(text), std::move(e));
}

// Looks through wrapping errors for either form. The HTTP status is not consulted, so a 402 with
// business code 0 gives false.
bool IsInsufficientCreditsError(const zelnor::Error& err) {
  if (!err) return false;
  if (err.Is(ErrInsufficientCredits)) return true;
  const CreditAPIError* api = err.As<CreditAPIError>();
  return api != nullptr && (api->Code == 2001 || api->Code == 2010);
}

slots::Slots& DeductionObserverSlots() {
  static slots::Slots* slots = new slots::Slots(16);
  return *slots;
}

std::shared_ptr<obs::CounterVec> CreditsCallTotal() {
  static const auto& v = *new auto(obs::NewCounterVec(
      {.name = "credits_call_total", .help = "Total number of credits API calls"},
      {"method", "status", "error_type", "api_version"}));
  return v;
}

std::shared_ptr<obs::SummaryVec> CreditsCallDuration() {
  // Each objective pairs a quantile with its allowed rank error: {0.9, 0.01} accepts a value
  // ranked between 0.89 and 0.91.
  static const auto& v =
      *new auto(obs::NewSummaryVec({.name = "credits_call_duration_ms",
                                    .help = "Duration of credits API calls in milliseconds",
                                    .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}},
                                   {"method", "api_version"}));
  return v;
}

std::shared_ptr<obs::CounterVec> CreditsAttributionTotal() {
  static const auto& v = *new auto(obs::NewCounterVec(
      {.name = "credits_attribution_total",
       .help = "Credit V2 consume/reserve attribution completeness by actor type"},
      {"operation", "actor_type", "status"}));
  return v;
}

void Init() {
  DeductionObserverSlots();
  // The casts to the base type give the list one element type, which the three different metric
  // types lack.
  for (std::shared_ptr<obs::Collector> c :
       {std::shared_ptr<obs::Collector>(CreditsCallTotal()),
        std::shared_ptr<obs::Collector>(CreditsCallDuration()),
        std::shared_ptr<obs::Collector>(CreditsAttributionTotal())}) {
    if (Status s = obs::DefaultRegistry().Register(c); !s) env::Panic(s.error().Text());
  }
}

}  // namespace zelnor::common::credits
