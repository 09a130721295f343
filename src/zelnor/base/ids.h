// UUIDs: random (version 4) and name-based (version 5, SHA-1), in the canonical lower-case
// 36-character form "xxxxxxxx-xxxx-Mxxx-Nxxx-xxxxxxxxxxxx".
//
//   std::string id = NewUUIDv4();                                   // "3f2b...-4...-...": 36 chars
//   std::string v5 = UUIDv5(kNamespaceOID, "task\0burst");          // same name, same id
//   Result<UUID> u = ParseUUID(text);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical lower-case 36-character form.
  std::string String() const;
  // The version number (the high nibble of byte 6).
  int Version() const { return bytes[6] >> 4; }
  bool IsNil() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// The name spaces of RFC 4122 (appendix C).
inline constexpr UUID kNamespaceDNS{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr UUID kNamespaceURL{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
// 6ba7b812-9dad-11d1-80b4-00c04fd430c8, the name space for ISO OIDs.
inline constexpr UUID kNamespaceOID{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr UUID kNamespaceX500{{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                      0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// A random (version 4) UUID in canonical text form, from the secure random source. A failing system
// random source ends the process (there is no safe fallback for ids that must not collide).
std::string NewUUIDv4();
UUID NewRandomUUID();

// The name-based (version 5, SHA-1) UUID of `name` (any bytes) in the name space, in canonical
// form.
std::string UUIDv5(const UUID& name_space, std::string_view name);
// The same with the name space given as text (any form ParseUUID accepts).
Result<std::string> UUIDv5(std::string_view name_space, std::string_view name);

// Parses the forms "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits in either case),
// "urn:uuid:xxxxxxxx-...", "{xxxxxxxx-...}" and the 32 hex digits without hyphens. Errors:
// "invalid UUID length: N", "invalid urn prefix: \"...\"", "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);
// True only for the canonical form: 36 characters, lower-case hex, hyphens at 8, 13, 18 and 23.
bool IsCanonicalUUID(std::string_view text);

}  // namespace zelnor
