// Test support for the managed sign-in tests (included by tests only): a stand-in for the user's
// browser and consent page, captured output streams, and a session that does nothing.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/callback_internal.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::testsupport {}

namespace zelnor::capabilitycli::testsupport {
// This namespace hides zelnor::testsupport; what is not declared here is found there, so
// `testsupport::X` names the shared support whether or not this header is in the unit.
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// The query parameters of a URL.
inline std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  auto params = capabilitymcp::login::parseQuery(url.substr(q + 1));
  ZELNOR_EXPECT_OK(params) << url;
  if (params) {
    for (auto& [k, v] : *params) out[k] = v;
  }
  return out;
}

// The callback URL the consent page redirects to after approval (or refusal) of the authorization
// request `authorization_url`.
inline std::string ConsentRedirect(std::string_view authorization_url, std::string_view issuer,
                                   bool deny = false) {
  std::map<std::string, std::string> q = QueryOf(authorization_url);
  namespace login = capabilitymcp::login;
  std::string url = q["redirect_uri"] + (deny ? "?error=access_denied" : "?code=code-abc") +
                    "&state=" + login::QueryEscape(q["state"]) +
                    "&iss=" + login::QueryEscape(issuer);
  return url;
}

// A browser that shows the consent page, on which the user approves at once: it follows the
// redirect to the loopback callback of the sign-in. Counts the pages it opened.
class ApprovingBrowser {
 public:
  explicit ApprovingBrowser(std::string issuer) : issuer_(std::move(issuer)) {}

  capabilitymcp::login::BrowserOpener Opener() {
    return [this](const Context&, std::string_view url) -> Status {
      opened_.fetch_add(1);
      const std::string callback = ConsentRedirect(url, issuer_);
      const std::string rest = callback.substr(std::string("http://").size());
      const std::string address = rest.substr(0, rest.find('/'));
      const size_t colon = address.find(':');
      httplib::Client cli(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
      httplib::Result r = cli.Get(rest.substr(rest.find('/')).c_str());
      if (!r) return Error::New("callback not reached");
      return Ok();
    };
  }
  int opened() const { return opened_.load(); }

 private:
  std::string issuer_;
  std::atomic<int> opened_{0};
};

// The two streams of one command.
struct Captured {
  int code = -1;
  std::string out, err;

  Writer Out() {
    return [this](std::string_view b) {
      out.append(b);
      return Ok();
    };
  }
  Writer Err() {
    return [this](std::string_view b) {
      err.append(b);
      return Ok();
    };
  }
  // The result document on standard output.
  json::Value Result() const {
    auto v = json::Parse(out);
    ZELNOR_EXPECT_OK(v) << out;
    return v ? *v : json::Value::Object();
  }
  // The members of "error" in the last line on standard error (sign-in notices may precede it).
  json::Value ErrorBody() const {
    std::string_view last(err);
    if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
    if (size_t nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
    auto v = json::Parse(last);
    ZELNOR_EXPECT_OK(v) << err;
    if (!v || v->Find("error") == nullptr) return json::Value::Object();
    return *v->Find("error");
  }
};

// A member as text: strings as they are, booleans "true"/"false", numbers as written.
inline std::string Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return "<absent>";
  if (m->IsString()) return m->AsString();
  if (m->IsBool()) return m->AsBool() ? "true" : "false";
  if (m->IsNumber()) return std::string(m->NumberText());
  return "<other>";
}

// The sorted member names of an object.
inline std::string Keys(const json::Value& v) {
  std::string out;
  if (!v.IsObject()) return out;
  std::vector<std::string> names;
  for (const json::Member& m : v.Members()) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A session that accepts everything and calls nothing.
class IdleSession : public Session {
 public:
  Status Call(const Context&, std::string_view, std::string,
              const capabilitymcp::client::DecodeStructured&) override {
    return Error::New("no tools here");
  }
  Result<json::Value> ListTools(const Context&) override { return json::Value::Object(); }
  std::string ProtocolVersion() const override { return "2025-06-18"; }
  Status Close() override { return Ok(); }
};

}  // namespace zelnor::capabilitycli::testsupport
