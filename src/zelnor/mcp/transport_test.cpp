/*
 * Exercises both transports through the public interface. The descriptor tests put real pipes
 * around a transport and play the peer with raw reads and writes, covering framing, size limits, a
 * vanished reader and interrupted reads. The in-memory test checks order, draining after closure
 * and ended contexts.
 */
#include "zelnor/mcp/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/status_matchers.h"
#include "zelnor/mcp/mcp_testing.h"

namespace zelnor::mcp {
namespace {

// Owns both ends of a pipe; -1 marks an end already closed, so the destructor does not close it
// twice. The transports here leave close_fds false, which keeps ownership with this type.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    w = -1;
  }
  void CloseRead() {
    ::close(r);
    r = -1;
  }
};

// ASSERT_EQ returns from this helper only; the calling test goes on after a failure.
void WriteRaw(int fd, std::string_view s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(StdioTransport, ReadsLinesSkippingBlanksUntilEndOfInput) {
  Pipe in;
  Pipe out;
  auto t = NewStdioTransport(in.r, out.w);
  // The empty line and the one holding two spaces and \r are both skipped, so the second Read
  // gives {"b":2}, without its \r.
  WriteRaw(in.w, "{\"a\":1}\n\n  \r\n{\"b\":2}\r\n{\"c\"");
  WriteRaw(in.w, ":3}\n{\"last\":true}");
  in.CloseWrite();
  Context ctx;
  EXPECT_EQ(t->Read(ctx).value(), R"({"a":1})");
  EXPECT_EQ(t->Read(ctx).value(), R"({"b":2})");
  EXPECT_EQ(t->Read(ctx).value(), R"({"c":3})");
  EXPECT_EQ(t->Read(ctx).value(), R"({"last":true})");  // no final newline
  EXPECT_TRUE(t->Read(ctx).error().Is(ErrClosed));
  EXPECT_TRUE(t->Read(ctx).error().Is(ErrClosed));
}

TEST(StdioTransport, WritesOneCompactLinePerMessage) {
  Pipe in;
  Pipe out;
  auto t = NewStdioTransport(in.r, out.w);
  Context ctx;
  ZELNOR_ASSERT_OK(t->Write(ctx, R"({"a":"x y"})"));
  // Raw breaks between tokens vanish, while the escaped \n inside the string is a backslash and a
  // letter and stays as it is.
  ZELNOR_ASSERT_OK(t->Write(ctx, "{\n  \"b\": [1,\r\n 2],\n  \"s\": \"l\\nm\"\n}"));
  EXPECT_FALSE(t->Write(ctx, "{\n bad").ok());  // cannot be made one line
  char buf[256];
  // Both short lines are already in the pipe, so one read collects them; the rejected message must
  // have added nothing.
  ssize_t n = ::read(out.r, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"a\":\"x y\"}\n{\"b\":[1,2],\"s\":\"l\\nm\"}\n");
}

TEST(StdioTransport, ClosedOutputIsAnErrorNotASignal) {
  Pipe in;
  Pipe out;
  auto t = NewStdioTransport(in.r, out.w);
  // This was the pipe's only read end, so the next write gets EPIPE, which is reported as
  // ErrClosed.
  out.CloseRead();
  // Without SIGPIPE handling this would end the test process.
  Status st = t->Write(Context::Background(), R"({"x":1})");
  EXPECT_TRUE(st.error().Is(ErrClosed)) << st.error().Text();
}

TEST(StdioTransport, OverlongLineFails) {
  Pipe in;
  Pipe out;
  StdioOptions o;
  o.max_message_bytes = 16;
  auto t = NewStdioTransport(in.r, out.w, o);
  // 40 bytes without a newline exceed the limit of 16, so Read fails without waiting for the line
  // to end.
  WriteRaw(in.w, std::string(40, 'x'));
  auto r = t->Read(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mcp: message exceeds 16 bytes");
}

TEST(StdioTransport, CloseAndContextEndABlockedRead) {
  Pipe in;
  Pipe out;
  auto t = NewStdioTransport(in.r, out.w);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> r1;
  std::thread reader([&, ctx = ctx] { r1 = t->Read(ctx); });
  // The cancel may land before or after the reader blocks. Read checks the context before polling
  // and is woken during it, so the result is the same.
  cancel();
  reader.join();
  EXPECT_TRUE(r1.error().Is(context::Canceled));

  // The wake-up of the cancelled read does not disturb the next one.
  WriteRaw(in.w, "{\"after\":1}\n");
  EXPECT_EQ(t->Read(Context::Background()).value(), R"({"after":1})");

  Result<std::string> r2;
  std::thread reader2([&] { r2 = t->Read(Context::Background()); });
  t->Close();
  reader2.join();
  EXPECT_TRUE(r2.error().Is(ErrClosed));
  EXPECT_TRUE(t->Write(Context::Background(), "{}").error().Is(ErrClosed));
}

TEST(MemoryTransport, DeliversInOrderAndDrainsAfterClose) {
  auto [a, b] = NewInMemoryTransports();
  Context ctx;
  ZELNOR_ASSERT_OK(a->Write(ctx, "1"));
  ZELNOR_ASSERT_OK(a->Write(ctx, "2"));
  ZELNOR_ASSERT_OK(b->Write(ctx, "x"));
  // Closing a closes both queues, yet "1" and "2" for b and "x" for a were queued earlier and are
  // still delivered.
  a->Close();
  EXPECT_EQ(b->Read(ctx).value(), "1");
  EXPECT_EQ(b->Read(ctx).value(), "2");
  EXPECT_TRUE(b->Read(ctx).error().Is(ErrClosed));
  EXPECT_EQ(a->Read(ctx).value(), "x");
  EXPECT_TRUE(a->Read(ctx).error().Is(ErrClosed));
  EXPECT_TRUE(b->Write(ctx, "3").error().Is(ErrClosed));

  auto [c, d] = NewInMemoryTransports();
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(c->Read(cctx).error().Is(context::Canceled));  // an already-ended context
  auto [dctx, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_TRUE(d->Read(dctx).error().Is(context::DeadlineExceeded));
  stop();
}

}  // namespace
}  // namespace zelnor::mcp
