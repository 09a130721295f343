// Message transports: a Transport carries whole JSON-RPC messages in both directions.
// Implementations: newline-delimited JSON over file descriptors (standard input and output) and an
// in-memory pair for connecting a client and a server inside one process.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::mcp {

// The end of a transport: its input ended or it was closed. Text "mcp: connection closed".
extern const Error ErrClosed;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one message (a complete JSON text). Safe to call from several threads; each message is
  // written whole.
  virtual Status Write(const Context& ctx, std::string_view message) = 0;
  // Waits for the next message. ErrClosed when the input has ended or the transport was closed, the
  // context's error when it is done first. Only one thread reads at a time.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // Closes the transport: a blocked Read returns ErrClosed, later writes fail. Idempotent.
  virtual void Close() = 0;
};

struct StdioOptions {
  // A longer line fails the Read that meets it.
  size_t max_message_bytes = 64u << 20;
  // When true, Close also closes the two descriptors.
  bool close_fds = false;
};

// Newline-delimited JSON on two file descriptors: one message per line; blank lines are skipped; a
// last line without its newline is still a message. A message that contains line breaks (white
// space between tokens) is written compactly. Writing to a closed pipe fails with an error instead
// of raising SIGPIPE.
std::unique_ptr<Transport> NewStdioTransport(int in_fd, int out_fd, StdioOptions options = {});
// The same on the descriptors of two streams (their stdio buffers are bypassed; flush `out`
// before).
std::unique_ptr<Transport> NewFileTransport(FILE* in, FILE* out, StdioOptions options = {});

// Two connected transports: what one writes, the other reads. Closing either end closes both (the
// other end still reads what was written before).
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewInMemoryTransports();

}  // namespace zelnor::mcp
