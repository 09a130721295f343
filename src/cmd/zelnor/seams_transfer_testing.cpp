// The transfer seam of the test executable: ZELNOR_TEST_RESOLVE="host=address[,host=address...]"
// makes the upload and download transfer clients look those host names up as the given IP
// addresses (a name given twice gets every address, in order), so that an upload address on a
// made-up public name reaches an object store on loopback. The addresses given there are the
// test's own and are connected to even when they are loopback or private; every other name is
// looked up by the system resolver and judged by the public-address rule exactly as in the
// released executable, so an upload address on 127.0.0.1 itself is still refused. Proxy settings
// and trusted authorities are untouched (ZELNOR_TEST_CA_FILE sets the latter for the process).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seams.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/core/public_address.h"
#include "zelnor/capabilitycli/transfer.h"
#include "zelnor/capabilitycli/transfer_services.h"

namespace zelnor::cmd {
namespace {

using HostTable = std::map<std::string, std::vector<std::string>>;

// The table of "host=address[,host=address...]", host names in lower case; an entry without "=",
// with an empty name or with an address that is not an IP literal makes the whole setting invalid.
bool ParseHostTable(std::string_view setting, HostTable& table) {
  for (std::string_view entry : Split(setting, ",")) {
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    std::string host = ToLower(TrimSpace(entry.substr(0, eq)));
    std::string address(TrimSpace(entry.substr(eq + 1)));
    if (host.empty() || !capabilitycli::IsIPLiteral(address)) return false;
    table[host].push_back(address);
  }
  return !table.empty();
}

// Options of one transfer client. The resolver notes whether the name it was last asked about came
// from the table; the address policy, which the client consults right after that lookup for each
// address it returned, admits the table's addresses and judges the others as usual.
capabilitycli::TransferClientOptions OptionsFor(std::shared_ptr<const HostTable> table) {
  auto from_table = std::make_shared<bool>(false);
  capabilitycli::TransferClientOptions o;
  o.resolver = [table, from_table, system = capabilitycli::SystemResolver()](
                   const Context& ctx,
                   const std::string& host) -> Result<std::vector<std::string>> {
    auto it = table->find(ToLower(host));
    *from_table = it != table->end();
    if (*from_table) return it->second;
    return system(ctx, host);
  };
  o.address_policy = [from_table, public_only = capabilitycli::PublicAddressPolicy()](
                         std::string_view ip) { return *from_table || public_only(ip); };
  return o;
}

}  // namespace

Context ApplyTransferSeams(const Context& ctx, capabilitycli::Services& services) {
  const char* setting = std::getenv("ZELNOR_TEST_RESOLVE");
  if (setting == nullptr || *setting == '\0') return ctx;
  auto table = std::make_shared<HostTable>();
  if (!ParseHostTable(setting, *table)) {
    std::fprintf(stderr, "zelnor-testing: ZELNOR_TEST_RESOLVE must be host=address[,...]\n");
    std::exit(2);
  }
  capabilitycli::UseTransferClientOptions(
      services.transfers,
      [table = std::shared_ptr<const HostTable>(table)] { return OptionsFor(table); });
  return ctx;
}

}  // namespace zelnor::cmd
