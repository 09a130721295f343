// The helpers that the files of login and its tests share, kept out of its public header
// token_exchange.h.
#pragma once

#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::capabilitymcp::login {

// One POST of form to the token endpoint on a connection of its own. Outcomes:
//   transport failure before a connection was ready or before the request header went out:
//     ErrRefreshNotSent; any other transport failure: ErrRefreshUncertain;
//   200 with a good body: the response, "received_at" set now; 200 with a bad body:
//     ErrRefreshUncertain (stage "response_decode");
//   400 "invalid_grant": refreshOAuthError{ErrRefreshRejected}; 400 with a configuration code:
//     refreshOAuthError{ErrRefreshConfigurationRejected}; 400 otherwise: ErrRefreshUncertain;
//   403, 451: ErrRefreshBlocked; 429/503 "temporarily_unavailable": ErrRefreshNotSent; anything
//     else: ErrRefreshUncertain.
// Every form value is treated as a secret besides `secrets`. A request that cannot be built is the
// bare ErrRefreshUncertain.
Result<TokenResponse> exchangeToken(const Context& ctx, std::string_view endpoint, const Form& form,
                                    std::vector<std::string> secrets);

// exchangeToken with at most one replay: when the first exchange failed with ErrRefreshUncertain,
// MayReplayRefresh holds for it and the context is still live, waits `delay` (or until the context
// ends: the first error then stands) and exchanges once more. A success of the
// replay replaces the error; a replay that was not sent leaves the first error standing; any other
// failure of the replay replaces it. `wait` defaults to ctx.Sleep. Outcomes that may have rotated
// the token (a 200 answer above all) are never replayed.
Result<TokenResponse> exchangeTokenReplayingOnce(const Context& ctx, std::string_view endpoint,
                                                 const Form& form,
                                                 const std::vector<std::string>& secrets,
                                                 Duration delay, const ReplayWait& wait = nullptr);

}  // namespace zelnor::capabilitymcp::login
