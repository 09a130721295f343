// Content-type sniffing of an upload's first bytes, following the WHATWG MIME Sniffing standard's
// rules for the types a web client meets: HTML and XML text, PDF and PostScript, byte-order marks,
// images, audio and video, fonts, archives, WebAssembly, and plain text as opposed to binary data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelnor::capabilitycli {

// At most this many leading bytes are examined.
inline constexpr size_t kSniffBytes = 512;

// The content type of data (only its first 512 bytes are looked at), such as "image/png" or
// "text/plain; charset=utf-8"; "application/octet-stream" when nothing more specific fits.
std::string SniffContentType(std::string_view data);

// The content type an upload declares: "audio/wave" is sent as "audio/wav" and "application/ogg"
// as "audio/ogg" (exact matches only); every other type is kept as it is.
std::string NormalizeUploadContentType(std::string_view content_type);

}  // namespace zelnor::capabilitycli
