/*
 * Splits a libpq connection string into host, port and remaining settings, so that tests can start
 * the proxy towards the real server and then connect through it.
 */
#include "tests/support/counting_proxy.h"

#include <libpq-fe.h>

namespace zelnor::testsupport {

namespace {

struct parsedDSN {
  std::string host = "127.0.0.1", port = "5432", rest;
};

Result<parsedDSN> parse(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? err : "invalid connection string";
    PQfreemem(err);
    return Fail(Error::New(text));
  }
  parsedDSN out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // PQconninfoParse lists options the string leaves unset with a null value; skipping them keeps
    // the defaults above.
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") {
      out.host = o->val;
    } else if (key == "port") {
      out.port = o->val;
    } else if (key != "sslmode" && key != "gssencmode") {
      // The encryption modes are dropped because CountedDSN appends its own. "host=db port=6000
      // dbname=t" leaves "dbname='t' ", whose trailing space separates it from what CountedDSN
      // adds.
      out.rest += key + "='" + o->val + "' ";
    }
  }
  PQconninfoFree(opts);
  return out;
}

}  // namespace

Result<std::string> CountedDSN(const std::string& dsn, const CountingProxy& proxy) {
  Result<parsedDSN> p = parse(dsn);
  if (!p) return Fail(p.error());
  return p->rest + "host=127.0.0.1 port=" + std::to_string(proxy.port()) +
         " sslmode=disable gssencmode=disable";
}

Result<std::pair<std::string, std::string>> DSNHostPort(const std::string& dsn) {
  Result<parsedDSN> p = parse(dsn);
  if (!p) return Fail(p.error());
  return std::pair{p->host, p->port};
}

}  // namespace zelnor::testsupport
