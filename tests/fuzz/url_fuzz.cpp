// base/url: the structural URL split and percent decoding.
//
// Properties: a URL that splits is written back from its parts to a text that splits to the same
// parts; percent decoding succeeds exactly on text whose escapes are valid.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/url.h"

namespace {

bool SameParts(const zelnor::URLParts& a, const zelnor::URLParts& b) {
  return a.scheme == b.scheme && a.has_user_info == b.has_user_info && a.host == b.host &&
         a.bracketed == b.bracketed && a.has_port == b.has_port && a.port == b.port &&
         a.path == b.path && a.raw_query == b.raw_query && a.has_fragment == b.has_fragment &&
         a.fragment == b.fragment;
}

// The host escaped again: "%" and the bytes a host may not hold as they are.
std::string EscapeHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  std::string out;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || std::isalnum(u) || kAllowed.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string Format(const zelnor::URLParts& p) {
  std::string out = p.scheme + "://";
  if (p.has_user_info) out += "user@";
  if (p.bracketed) {
    out += "[" + EscapeHost(p.host) + "]";
  } else {
    out += EscapeHost(p.host);
  }
  if (p.has_port) out += ":" + p.port;
  out += p.path;
  if (!p.raw_query.empty()) out += "?" + p.raw_query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);
  ZELNOR_FUZZ_CHECK(zelnor::ValidURLEscapes(text) == zelnor::PercentDecode(text).has_value());
  (void)zelnor::PercentDecode(text, true);

  std::optional<zelnor::URLParts> parts = zelnor::SplitURL(text);
  if (!parts) return 0;
  (void)parts->HostPort();
  const std::string formatted = Format(*parts);
  std::optional<zelnor::URLParts> again = zelnor::SplitURL(formatted);
  ZELNOR_FUZZ_CHECK(again.has_value());
  ZELNOR_FUZZ_CHECK(SameParts(*parts, *again));
  return 0;
}
