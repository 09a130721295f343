/*
 * Exercises the transfers at the level of files, requests and clients, mostly against a fake HTTPS
 * object store on loopback. Upload tests open and hash a file with OpenUploadFile, then send it
 * with putUpload; download tests go through saveDownloadWithClient with a fixed clock. Refusals
 * are checked by error identity and by the stage in the diagnostics, and the store's request count
 * proves where nothing was sent. Clients built from StoreOptions may reach loopback, whereas those
 * built from plain TransferClientOptions keep the production address policy.
 */
#include "zelnor/capabilitycli/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/capabilitycli/fake_object_store_testing.h"
#include "zelnor/capabilitycli/transfer_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using capabilitymcp::client::Diagnostics;
using capabilitymcp::client::ErrorDiagnostics;

// Answers "no proxy" for any URL, which keeps a proxy set in the environment of the test run from
// changing the route.
ProxyFunc NoProxyFunc() {
  return [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
}

// A port on 127.0.0.1 that nothing listens on (bound for a moment, then released).
int ClosedPort() {
  // Port 0 lets the kernel pick a free port and getsockname reads back which one. The socket is
  // bound but never listens, so once it is closed a connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  // The port is stored in network byte order and has to be turned round before it can be printed
  // into a URL.
  return ntohs(addr.sin_port);
}

// Gives each test a fresh temporary folder and a store of its own, so request counts start at zero
// and file names cannot collide between tests.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp fills in the X characters and so makes the folder name
    // unique.
    char tmpl[] = "/tmp/zelnor-transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = std::make_unique<FakeObjectStore>(dir_);
  }
  void TearDown() override {
    // The store was built on dir_, so it is shut down before the folder is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // The test seam: the store's made-up public name resolves to loopback, and the policy admits
  // loopback (everything else is judged as in production).
  TransferClientOptions StoreOptions() { return StoreClientOptions(*store_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A folder of the downloads' own.
  std::string Downloads(const std::string& name) const { return dir_ + "/downloads/" + name; }

  // Holds the time still, so that expiry depends on the numbers in the test and not on the
  // machine's clock.
  static Clock FixedClock(int64_t unix_ms) {
    return [unix_ms] { return Time::FromUnixMilli(unix_ms); };
  }
  DownloadTarget Target(const std::string& path) const {
    // Expires at 2000 ms. A clock of 1000 leaves it valid, one of 2000 or later makes it expired.
    return DownloadTarget{store_->Url(path), Time::FromUnixMilli(2000), "res_1", "ver_1"};
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<FakeObjectStore> store_;
};

Diagnostics DiagnosticsOf(const Error& err) { return ErrorDiagnostics(err).diagnostics; }

// ---- upload file checks -------------------------------------------------------------------------

TEST_F(TransferTest, UploadsASmallFile) {
  // The eight bytes are the PNG signature, from which the type is sniffed; with "pixels" the file
  // is 14 bytes long.
  const std::string content = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  WriteFile(Path("photo.png"), content);
  // An empty content type asks for the type to be worked out from the content.
  auto file = OpenUploadFile(ctx_, Path("photo.png"), "", kMaxUploadBytes);
  ZELNOR_ASSERT_OK(file);
  EXPECT_EQ(file->Filename(), "photo.png");
  EXPECT_EQ(file->ContentType(), "image/png");
  EXPECT_EQ(file->Size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(file->SHA256(), Sha256Hex(content));

  transferClient client(StoreOptions());
  // The store files the object under its path without the query, hence the lookup of "/objects/a"
  // below. The header name is given in lower case on purpose, to see it put into canonical form.
  Status sent = putUpload(ctx_, store_->Url("/objects/a?X-Signature=s3cr3t"),
                          {{"content-type", "image/png"}}, *file, client);
  client.CloseIdleConnections();
  ZELNOR_ASSERT_OK(sent);
  auto stored = store_->Object("/objects/a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->body, content);
  EXPECT_EQ(stored->content_type, "image/png");
  // The header went out under its canonical name.
  EXPECT_NE(std::find(stored->header_names.begin(), stored->header_names.end(), "Content-Type"),
            stored->header_names.end());

  // Without a Content-Type entry none is sent; a second upload of the same file reads it again.
  Status again = putUpload(ctx_, store_->Url("/objects/b"), {}, *file, client);
  // Closing the idle connections did not end the client: it can still open new ones. The body also
  // has to start again from the file's first byte.
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(store_->Object("/objects/b")->body, content);
  EXPECT_EQ(store_->Object("/objects/b")->content_type, "");
}

TEST_F(TransferTest, GivenContentTypeIsKeptAndNormalised) {
  // The length is given because the text contains NUL bytes; without it the string would end after
  // "RIFF" and one more byte. The 16 bytes are the start of a WAV file.
  WriteFile(Path("sound"), std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
  auto sniffed = OpenUploadFile(ctx_, Path("sound"), "", kMaxUploadBytes);
  ZELNOR_ASSERT_OK(sniffed);
  EXPECT_EQ(sniffed->ContentType(), "audio/wav");
  // A given type wins over the content: these are WAV bytes, yet the result is audio/ogg, the
  // normalised form of the application/ogg passed in.
  auto given = OpenUploadFile(ctx_, Path("sound"), "application/ogg", kMaxUploadBytes);
  ZELNOR_ASSERT_OK(given);
  EXPECT_EQ(given->ContentType(), "audio/ogg");
  // A type that needs no normalising is kept as given and not checked against the content.
  auto other = OpenUploadFile(ctx_, Path("sound"), "video/mp4", kMaxUploadBytes);
  ZELNOR_ASSERT_OK(other);
  EXPECT_EQ(other->ContentType(), "video/mp4");
}

TEST_F(TransferTest, UploadAtExactlyTheLimit) {
  // The limit is inclusive: exactly 33554432 bytes pass. A sparse file costs little disk space and
  // reads as zeros, which match no known type and give the hash expected below.
  WriteSparseFile(Path("limit.bin"), kMaxUploadBytes);
  auto file = OpenUploadFile(ctx_, Path("limit.bin"), "", kMaxUploadBytes);
  ZELNOR_ASSERT_OK(file);
  EXPECT_EQ(file->ContentType(), "application/octet-stream");
  EXPECT_EQ(file->SHA256(), Sha256Hex(std::string(kMaxUploadBytes, '\0')));
  transferClient client(StoreOptions());
  Status sent = putUpload(ctx_, store_->Url("/objects/limit"), {}, *file, client);
  ZELNOR_ASSERT_OK(sent);
  EXPECT_EQ(store_->Object("/objects/limit")->body.size(), static_cast<size_t>(kMaxUploadBytes));

  // One byte more, 33554433, is refused at opening, before there is anything to send.
  WriteSparseFile(Path("over.bin"), kMaxUploadBytes + 1);
  auto over = OpenUploadFile(ctx_, Path("over.bin"), "", kMaxUploadBytes);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(errUploadFileLimit)) << over.error().Text();
  // The host-managed limit admits it.
  auto larger = OpenUploadFile(ctx_, Path("over.bin"), "", kMaxInjectedUploadBytes);
  ZELNOR_ASSERT_OK(larger);
  EXPECT_EQ(larger->Size(), kMaxUploadBytes + 1);
}

TEST_F(TransferTest, UploadFileMustBeARegularFileReachedWithoutALink) {
  WriteFile(Path("real.txt"), "hello");
  // The link leads to a good file, so its refusal can only be due to the link itself; the last
  // check of the test opens the same file directly.
  ASSERT_EQ(::symlink(Path("real.txt").c_str(), Path("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  fs::create_directory(Path("folder"));
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The check has
  // to refuse it without hanging.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  WriteFile(Path("empty"), "");

  struct Case {
    const char* name;
    const Error* want;
  };
  // "missing" is deliberately not created. The empty file is a regular one, so it fails on its
  // size and gets a different error from the rest.
  const Case cases[] = {
      {"link.txt", &errInvalidUploadFile}, {"dangling", &errInvalidUploadFile},
      {"folder", &errInvalidUploadFile},   {"pipe", &errInvalidUploadFile},
      {"missing", &errInvalidUploadFile},  {"empty", &errUploadFileLimit},
  };
  for (const Case& c : cases) {
    auto file = OpenUploadFile(ctx_, Path(c.name), "", kMaxUploadBytes);
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_TRUE(file.error().Is(*c.want)) << c.name << ": " << file.error().Text();
  }
  ZELNOR_EXPECT_OK(OpenUploadFile(ctx_, Path("real.txt"), "", kMaxUploadBytes));
}

TEST_F(TransferTest, InjectedUploadFileInspection) {
  WriteFile(Path("real.txt"), "hello");
  ASSERT_EQ(::symlink(Path("real.txt").c_str(), Path("link.txt").c_str()), 0);
  WriteFile(Path("empty"), "");
  // 40 << 20 is 41943040 bytes, between the two limits: too large for an ordinary upload, but
  // accepted by this inspection.
  WriteSparseFile(Path("forty.bin"), 40 << 20);
  WriteSparseFile(Path("fifty.bin"), kMaxInjectedUploadBytes);
  WriteSparseFile(Path("too-big.bin"), kMaxInjectedUploadBytes + 1);

  auto info = inspectInjectedResourceUploadFile(Path("forty.bin"));
  ZELNOR_ASSERT_OK(info);
  EXPECT_EQ(info->Size, 40 << 20);
  ZELNOR_EXPECT_OK(inspectInjectedResourceUploadFile(Path("fifty.bin")));

  auto link = inspectInjectedResourceUploadFile(Path("link.txt"));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().Is(errInvalidUploadFile));
  auto empty = inspectInjectedResourceUploadFile(Path("empty"));
  ASSERT_FALSE(empty.has_value());
  // The inspection names an empty file as such, whereas OpenUploadFile reports the same condition
  // as errUploadFileLimit.
  EXPECT_TRUE(empty.error().Is(errEmptyUploadFile));
  EXPECT_EQ(empty.error().Text(), "empty upload file");
  auto big = inspectInjectedResourceUploadFile(Path("too-big.bin"));
  ASSERT_FALSE(big.has_value());
  // The error carries both the measured size and the limit, here 52428801 and 52428800. The error
  // envelope takes its size fields and its choice of message from this pair.
  const resourceUploadSizeError* size = big.error().As<resourceUploadSizeError>();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->size, kMaxInjectedUploadBytes + 1);
  EXPECT_EQ(size->maximum, 52428800);
  EXPECT_EQ(big.error().Text(), "resource upload file exceeds size limit");
}

TEST_F(TransferTest, FileChangedBetweenHashAndTransferIsRefused) {
  const std::string original(100000, 'a');
  struct Case {
    const char* name;
    std::string replacement;  // written over the file after it was hashed
  };
  // The first replacement is 99999 + 1 = 100000 bytes, as long as the original, so comparing sizes
  // cannot reveal it. The second is cut to 5000 bytes and ends before the announced length.
  const Case cases[] = {
      {"same size, other bytes", std::string(99999, 'a') + "b"},
      {"shorter", std::string(5000, 'a')},
  };
  // Shared by both cases: an upload broken off in the middle must not spoil the client for the
  // next one.
  transferClient client(StoreOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the original content, which the previous case has overwritten.
    WriteFile(Path("changing"), original);
    auto file = OpenUploadFile(ctx_, Path("changing"), "", kMaxUploadBytes);
    ZELNOR_ASSERT_OK(file);
    EXPECT_EQ(file->SHA256(), Sha256Hex(original));
    // Happens after hashing and before sending, the window this test is about. The opened file has
    // to notice the new bytes at the transfer.
    WriteFile(Path("changing"), c.replacement);  // the same inode, rewritten
    Status sent = putUpload(ctx_, store_->Url("/objects/changing"), {}, *file, client);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().Is(errUploadChanged)) << sent.error().Text();
    EXPECT_EQ(DiagnosticsOf(sent.error()).TransferStage, "transfer");
    // The failure comes at stage "transfer", so sending may have begun; what counts is that the
    // store did not keep a partial or altered object.
    EXPECT_FALSE(store_->Object("/objects/changing").has_value());
  }
}

// ---- PUT ----------------------------------------------------------------------------------------

TEST_F(TransferTest, PutAnswers) {
  WriteFile(Path("f"), "data");
  transferClient client(StoreOptions());
  {
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, store_->Url("/created"), {}, *file, client);
    ZELNOR_EXPECT_OK(st);
  }
  {
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, store_->Url("/forbidden?sig=abc"), {}, *file, client);
    ASSERT_FALSE(st.ok());
    // A refusal by the store is a typed error with the status, while its text stays fixed and
    // shows neither status nor URL.
    const uploadHTTPError* http_error = st.error().As<uploadHTTPError>();
    ASSERT_NE(http_error, nullptr);
    EXPECT_EQ(http_error->status, 403);
    EXPECT_EQ(st.error().Text(), "object upload HTTP failure");
    Diagnostics d = DiagnosticsOf(st.error());
    EXPECT_EQ(d.HTTPStatus, 403);
    // The log id can only come from the store's answer, so the diagnostics are filled from the
    // response and not just from the status.
    EXPECT_EQ(d.LogID, "log-403");
    EXPECT_EQ(d.TransferStage, "transfer");
    EXPECT_TRUE(d.DurationMS.has_value());
  }
  {
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, store_->Url("/redirect"), {}, *file, client);
    ASSERT_FALSE(st.ok());
    // The redirect is not followed, and it counts as a refusal by the client: there is no
    // uploadHTTPError, so the error has no status of that kind to report.
    EXPECT_TRUE(st.error().Is(errTransferRedirectRefused)) << st.error().Text();
    EXPECT_EQ(st.error().As<uploadHTTPError>(), nullptr);
  }
}

TEST_F(TransferTest, PutRefusesBeforeSending) {
  WriteFile(Path("f"), "data");
  transferClient client(StoreOptions());
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> headers;
    const Error* want;
  };
  const std::string port = std::to_string(store_->port());
  // The second case pairs an accepted Content-Type with a header that is not accepted: one good
  // entry must not let the other through. The URL cases use the store's real host and port, so the
  // scheme, the user information or the fragment is the sole reason for refusal.
  const Case cases[] = {
      {"other header",
       store_->Url("/objects/h"),
       {{"x-amz-acl", "public-read"}},
       &errUnsupportedTransferHeader},
      {"content type and other header",
       store_->Url("/objects/h"),
       {{"Content-Type", "image/png"}, {"Authorization", "x"}},
       &errUnsupportedTransferHeader},
      {"plain http",
       "http://" + std::string(kStoreHost) + ":" + port + "/objects/h",
       {},
       &errInvalidTransferDestination},
      {"user information",
       "https://user:pw@" + std::string(kStoreHost) + ":" + port + "/o",
       {},
       &errInvalidTransferDestination},
      {"fragment", store_->Url("/objects/h#frag"), {}, &errInvalidTransferDestination},
  };
  for (const Case& c : cases) {
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, c.url, c.headers, *file, client);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
    // Stage "request" means the request was turned down while it was being built, before any name
    // lookup or connection.
    EXPECT_EQ(DiagnosticsOf(st.error()).TransferStage, "request") << c.name;
  }
  EXPECT_EQ(store_->requests(), 0);
}

// ---- address checks -----------------------------------------------------------------------------

TEST_F(TransferTest, ProductionPolicyRefusesLoopbackUploadAddresses) {
  WriteFile(Path("f"), "data");
  // No resolver or policy is set here, in contrast to StoreOptions, so loopback is judged as it is
  // in production.
  TransferClientOptions options;
  options.proxy = NoProxyFunc();  // whatever the test's environment says
  // The store's certificate is trusted, so that a connection let through by mistake would reach
  // the store and be counted, not fail in the TLS handshake.
  options.ca_file = store_->cert_path();
  transferClient client(std::move(options));
  const std::string port = std::to_string(store_->port());
  // Four ways to write the same machine: an IPv4 literal, a name that has to be resolved, an IPv6
  // literal, and an IPv4 address mapped into IPv6. A check of the URL's text alone would miss some
  // of them.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]"}) {
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, "https://" + host + ":" + port + "/objects/x", {}, *file, client);
    ASSERT_FALSE(st.ok()) << host;
    EXPECT_TRUE(st.error().Is(errPrivateTransferTarget)) << host << ": " << st.error().Text();
    Diagnostics d = DiagnosticsOf(st.error());
    // The refusal falls at the connection, after the address is known, and therefore has stage
    // "transfer" where a malformed URL has "request".
    EXPECT_EQ(d.NetworkStage, "connect") << host;
    EXPECT_EQ(d.TransferStage, "transfer") << host;
  }
  EXPECT_EQ(store_->requests(), 0);
}

TEST_F(TransferTest, EveryResolvedAddressIsChecked) {
  WriteFile(Path("f"), "data");
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    const Error* want;
  };
  // One private address spoils the whole answer, whether it comes first or last; otherwise a name
  // could pass with a public address and be connected to the other. An empty answer is a separate
  // error, since there was no address to judge.
  const Case cases[] = {
      {"private", {"10.1.2.3"}, &errPrivateTransferTarget},
      {"loopback", {"127.0.0.1"}, &errPrivateTransferTarget},
      {"metadata service", {"169.254.169.254"}, &errPrivateTransferTarget},
      {"v6 loopback", {"::1"}, &errPrivateTransferTarget},
      {"mapped private", {"::ffff:192.168.0.10"}, &errPrivateTransferTarget},
      {"public then private", {"93.184.216.34", "10.1.2.3"}, &errPrivateTransferTarget},
      {"private then public", {"fd00::1", "93.184.216.34"}, &errPrivateTransferTarget},
      {"nothing", {}, &errTransferTargetUnresolved},
  };
  for (const Case& c : cases) {
    TransferClientOptions options;
    // Gives the case's addresses for any name asked, so the host in the URL does not matter. The
    // list is captured by value and stays with the client.
    options.resolver = [answer = c.answer](const Context&,
                                           const std::string&) -> Result<std::vector<std::string>> {
      return answer;
    };
    // A proxied request is not address-checked, so a proxy from the environment would defeat this
    // test.
    options.proxy = NoProxyFunc();
    transferClient client(std::move(options));
    auto file = OpenUploadFile(ctx_, Path("f"), "", kMaxUploadBytes);
    Status st = putUpload(ctx_, store_->Url("/objects/x"), {}, *file, client);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
  }
  EXPECT_EQ(store_->requests(), 0);
}

TEST_F(TransferTest, ResolverFailureIsADnsFailure) {
  const Error lookup_failed = Error::New("no such host");
  TransferClientOptions options;
  // lookup_failed is captured by reference; it is declared before the client and so outlives it.
  options.resolver = [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail(lookup_failed);
  };
  options.proxy = NoProxyFunc();
  transferClient client(std::move(options));
  // An empty reader of length 0 is enough, because the request fails before a body is needed.
  Status st = putUpload(ctx_, store_->Url("/objects/x"), {}, http::BodyReader(), 0, client);
  ASSERT_FALSE(st.ok());
  // The resolver's own error stays in the chain, unlike the empty answer above, which becomes
  // errTransferTargetUnresolved.
  EXPECT_TRUE(st.error().Is(lookup_failed));
  EXPECT_EQ(DiagnosticsOf(st.error()).NetworkStage, "dns");
}

TEST_F(TransferTest, ProxiedRequestsAreNotAddressChecked) {
  // The proxy is on loopback and refuses connections: the request went to it (a connection
  // failure) instead of being refused as a private target.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  std::map<std::string, std::string> env{{"HTTPS_PROXY", proxy}};
  TransferClientOptions options;
  // Would be refused as private if it were applied to the target, so it shows whether the address
  // check took place.
  options.resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.1.2.3"};
  };
  // Looking up a missing name in the map inserts and returns an empty string, so an unset variable
  // reads as empty. env is captured by reference and must outlive the proxy function.
  options.proxy = EnvironmentProxy([&](const char* name) { return env[name]; });
  transferClient client(std::move(options));
  Status st = putUpload(ctx_, "https://uploads.zelnor-test.example/objects/x", {},
                        http::BodyReader(), 0, client);
  ASSERT_FALSE(st.ok());
  // This is the deciding check: an address refusal also has the network stage "connect", so the
  // stage alone could not tell the two apart.
  EXPECT_FALSE(st.error().Is(errPrivateTransferTarget)) << st.error().Text();
  EXPECT_EQ(DiagnosticsOf(st.error()).NetworkStage, "connect") << st.error().Text();
}

TEST(EnvironmentProxy, Selection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> want;
  };
  const std::string p = "http://proxy.example:3128";
  const Case cases[] = {
      {"none", {}, "https://a.example/x", std::nullopt},
      {"https proxy", {{"HTTPS_PROXY", p}}, "https://a.example/x", p},
      {"lower case", {{"https_proxy", p}}, "https://a.example/x", p},
      {"upper case wins",
       {{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}},
       "https://a.example/x",
       p},
      {"http proxy is for http only", {{"HTTP_PROXY", p}}, "https://a.example/x", std::nullopt},
      {"no scheme",
       {{"HTTPS_PROXY", "proxy.example:3128"}},
       "https://a.example/x",
       "http://proxy.example:3128"},
      {"localhost never", {{"HTTPS_PROXY", p}}, "https://localhost/x", std::nullopt},
      {"loopback never", {{"HTTPS_PROXY", p}}, "https://127.0.0.1:8443/x", std::nullopt},
      {"no_proxy star",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}},
       "https://a.example/x",
       std::nullopt},
      {"no_proxy domain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "x.org, a.example"}},
       "https://a.example/x",
       std::nullopt},
      {"no_proxy subdomain",
       {{"HTTPS_PROXY", p}, {"no_proxy", "example"}},
       "https://a.example/x",
       std::nullopt},
      {"no_proxy leading dot skips the name",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".a.example"}},
       "https://a.example/x",
       p},
      {"no_proxy leading dot",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".a.example"}},
       "https://b.a.example/x",
       std::nullopt},
      {"no_proxy other port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example/x",
       p},
      {"no_proxy same port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "a.example:443"}},
       "https://A.Example/x",
       std::nullopt},
      {"no_proxy cidr",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3/x",
       std::nullopt},
      {"no_proxy ip",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "2001:db8::1"}},
       "https://[2001:db8::1]/x",
       std::nullopt},
      {"no_proxy not matching",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "b.example,10.0.0.0/8"}},
       "https://a.example/x",
       p},
  };
  for (const Case& c : cases) {
    // A copy, because the lookup below may insert missing names and the case itself is const.
    auto env = c.env;
    ProxyFunc f = EnvironmentProxy([&](const char* name) { return env[name]; });
    auto got = f(c.url);
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A proxy scheme that is not supported makes the choice fail. Going direct instead would quietly
  // bypass the configured proxy.
  std::map<std::string, std::string> bad{{"HTTPS_PROXY", "ftp://proxy.example:21"}};
  auto refused =
      EnvironmentProxy([&](const char* name) { return bad[name]; })("https://a.example/");
  EXPECT_FALSE(refused.has_value());
}

// ---- request helpers ----------------------------------------------------------------------------

TEST(TransferRequest, Destinations) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The scheme must be lower-case https and the host must not be empty, even where a port is
  // given. A bare "#" is refused like a full fragment, and so is an "@" part without a password.
  // The port has to be numeric, and a path is optional.
  const Case cases[] = {
      {"https://objects.example/bucket/key?X-Sig=abc&X-Expires=60", true},
      {"https://objects.example:8443/key", true},
      {"https://[2001:db8::1]/key", true},
      {"https://objects.example", true},
      {"http://objects.example/key", false},
      {"HTTPS://objects.example/key", false},
      {"ftp://objects.example/key", false},
      {"https:///key", false},
      {"https://:443/key", false},
      {"https://user@objects.example/key", false},
      {"https://user:pw@objects.example/key", false},
      {"https://objects.example/key#part", false},
      {"https://objects.example/key#", false},
      {"https:objects.example/key", false},
      {"https://objects.example:port/key", false},
      {"https://objects example/key", false},
      {"https://objects.example/k\ney", false},
      {"objects.example/key", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto req = transferRequest("PUT", c.url);
    EXPECT_EQ(req.has_value(), c.ok) << c.url;
    if (req) {
      EXPECT_EQ(req->method, "PUT");
      // The URL is kept byte for byte; a signed address would stop working if its query were
      // reordered or encoded anew.
      EXPECT_EQ(req->url, c.url);
    } else {
      EXPECT_TRUE(req.error().Is(errInvalidTransferDestination));
      // The text is fixed and does not quote the URL, whose query may hold a signature.
      EXPECT_EQ(req.error().Text(), "invalid transfer destination");
    }
  }
}

TEST(TransferRequest, Secrets) {
  // The values are decoded: "a%2Bb" becomes "a+b" and "c+d" becomes "c d". "flag" and "empty="
  // each give an empty string. The broken escape "%zz" and the pair containing ";" yield nothing,
  // which leaves four values after the URL.
  const std::string url = "https://o.example/k?X-Sig=a%2Bb&X-Cred=c+d&flag&empty=&bad=%zz&x=1;y=2";
  auto secrets = transferSecrets(url);
  // The sort starts at the second element: the URL itself must come first, while the order of the
  // values is left open.
  std::sort(secrets.begin() + 1, secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{url, "", "", "a+b", "c d"}));
  // Text without a query still counts as a secret in full.
  EXPECT_EQ(transferSecrets("not a url"), std::vector<std::string>{"not a url"});
}

TEST(TransferFailure, AddsDurationAndKeepsTheError) {
  // A nil error stays nil, so the function can be applied to a result without first asking whether
  // it failed.
  EXPECT_TRUE(transferFailure(Error(), Diagnostics{}, std::chrono::steady_clock::now()).IsNil());
  Diagnostics d;
  d.TransferStage = "request";
  Error wrapped = transferFailure(errDownloadFailed, d,
                                  std::chrono::steady_clock::now() - std::chrono::hours(30));
  EXPECT_TRUE(wrapped.Is(errDownloadFailed));
  EXPECT_EQ(wrapped.Text(), "download failed");
  Diagnostics got = DiagnosticsOf(wrapped);
  EXPECT_EQ(got.TransferStage, "request");
  EXPECT_EQ(got.DurationMS, kMaxTransferDurationMS);
}

TEST(UploadErrors, Shapes) {
  Error cause = NewUploadHTTPError(403);
  // The text names just the stage. Status and id are reached through the typed errors in the
  // chain, not by reading the message.
  Error err = NewResourceUploadError("transfer", "upl_1", cause);
  EXPECT_EQ(err.Text(), "resource upload failed during transfer");
  const resourceUploadError* ue = err.As<resourceUploadError>();
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->stage, "transfer");
  EXPECT_EQ(ue->uploadID, "upl_1");
  EXPECT_TRUE(err.Is(cause));
  ASSERT_NE(err.As<uploadHTTPError>(), nullptr);
  EXPECT_EQ(err.As<uploadHTTPError>()->status, 403);
  ASSERT_EQ(err.Causes().size(), 1u);

  // The text is the same in form for a size error; the limit has to be fetched from the error
  // inside.
  Error size =
      NewResourceUploadError("file", "", NewResourceUploadSizeError(40 << 20, kMaxUploadBytes));
  EXPECT_EQ(size.Text(), "resource upload failed during file");
  ASSERT_NE(size.As<resourceUploadSizeError>(), nullptr);
  EXPECT_EQ(size.As<resourceUploadSizeError>()->maximum, kMaxUploadBytes);

  // The last element of the path is used and trailing slashes are dropped, so "dir/sub/" gives
  // "sub". An empty path gives "." and a path of slashes gives "/", so the name is not empty in
  // either case.
  EXPECT_EQ(UploadFileName("/tmp/dir/photo.png"), "photo.png");
  EXPECT_EQ(UploadFileName("photo.png"), "photo.png");
  EXPECT_EQ(UploadFileName("dir/sub/"), "sub");
  EXPECT_EQ(UploadFileName(""), ".");
  EXPECT_EQ(UploadFileName("///"), "/");
}

// ---- downloads ----------------------------------------------------------------------------------

TEST_F(TransferTest, DownloadSavesAPrivateFile) {
  const std::string content = "downloaded bytes\n";
  store_->AddFile("a", content);
  transferClient client(StoreOptions());
  auto saved =
      saveDownloadWithClient(ctx_, Target("/files/a"), Path("out.bin"), client, FixedClock(1000));
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(*saved, (DownloadResult{Path("out.bin"), static_cast<int64_t>(content.size()),
                                    Sha256Hex(content), "res_1", "ver_1"}));
  EXPECT_EQ(ReadFile(Path("out.bin")), content);
  struct stat st {};
  // lstat looks at the name itself and would show a link as a link. The mask leaves the permission
  // bits, which must give access to the owner alone.
  ASSERT_EQ(::lstat(Path("out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty body is a download too.
  store_->AddFile("empty", "");
  auto empty = saveDownloadWithClient(ctx_, Target("/files/empty"), Path("empty.bin"), client,
                                      FixedClock(1000));
  ZELNOR_ASSERT_OK(empty);
  // Zero bytes are a valid result here, although an empty file is refused for upload.
  EXPECT_EQ(empty->SizeBytes, 0);
  EXPECT_EQ(empty->SHA256, Sha256Hex(""));
}

// The names in the download folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  // Directory order is unspecified, hence the sort. Hidden names are included, so leftover
  // ".partial" files show up in the comparisons.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a download killed half-way leaves: its temporary file next to the output path, which
// nobody holds any more.
TEST_F(TransferTest, DownloadRemovesTheTemporaryFileOfAKilledOne) {
  store_->AddFile("a", "whole");
  fs::create_directory(Downloads(""));
  // The name has the shape of a download's temporary file: a dot, the output name, 16 hexadecimal
  // digits and ".partial".
  const std::string stale = Downloads(".out.bin.0123456789abcdef.partial");
  WriteFile(stale, "half");
  ASSERT_EQ(::chmod(stale.c_str(), 0600), 0);
  // Another file's temporary file, and a file of the user's that only looks alike, stay.
  WriteFile(Downloads(".other.bin.0123456789abcdef.partial"), "other");
  // "notes" stands where the 16 hexadecimal digits would be, so the name must not be taken for a
  // temporary file of out.bin.
  WriteFile(Downloads(".out.bin.notes.partial"), "mine");
  transferClient client(StoreOptions());
  auto saved = saveDownloadWithClient(ctx_, Target("/files/a"), Downloads("out.bin"), client,
                                      FixedClock(1000));
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(ReadFile(Downloads("out.bin")), "whole");
  // The full listing proves three things at once: the stale file is gone, the two lookalikes
  // remain, and the new download left no temporary file of its own.
  EXPECT_EQ(Names(Downloads("")), (std::vector<std::string>{".other.bin.0123456789abcdef.partial",
                                                            ".out.bin.notes.partial", "out.bin"}));
}

// A temporary file that a running download holds is not stale: a second download to the same path
// leaves it alone.
TEST_F(TransferTest, DownloadKeepsTheTemporaryFileOfARunningOne) {
  store_->AddFile("a", "whole");
  fs::create_directory(Downloads(""));
  const std::string running = Downloads(".out.bin.fedcba9876543210.partial");
  WriteFile(running, "half");
  ASSERT_EQ(::chmod(running.c_str(), 0600), 0);
  int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  transferClient client(StoreOptions());
  auto saved = saveDownloadWithClient(ctx_, Target("/files/a"), Downloads("out.bin"), client,
                                      FixedClock(1000));
  ::close(fd);
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(Names(Downloads("")),
            (std::vector<std::string>{".out.bin.fedcba9876543210.partial", "out.bin"}));
}

TEST_F(TransferTest, DownloadNeverOverwrites) {
  store_->AddFile("a", "new");
  WriteFile(Path("existing"), "old");
  ASSERT_EQ(::symlink(Path("existing").c_str(), Path("link").c_str()), 0);
  transferClient client(StoreOptions());
  // The link points at an existing file, yet it is the link's own name that is taken: it must be
  // neither followed nor replaced.
  for (const char* name : {"existing", "link"}) {
    auto saved =
        saveDownloadWithClient(ctx_, Target("/files/a"), Path(name), client, FixedClock(1000));
    ASSERT_FALSE(saved.has_value()) << name;
    EXPECT_TRUE(saved.error().Is(files::ErrExist)) << saved.error().Text();
    EXPECT_EQ(DiagnosticsOf(saved.error()).TransferStage, "file");
  }
  EXPECT_EQ(ReadFile(Path("existing")), "old");
  // An occupied output path is discovered at stage "file", before the store is asked, so no bytes
  // are fetched in vain.
  EXPECT_EQ(store_->requests(), 0);
}

TEST_F(TransferTest, ExpiredDownloadMakesNoRequest) {
  store_->AddFile("a", "x");
  transferClient client(StoreOptions());
  DownloadTarget no_expiry = Target("/files/a");
  // A default Time stands for a missing expiry. It counts as expired rather than as unlimited.
  no_expiry.ExpiresAt = Time();
  // The first pair tests the boundary: at exactly 2000 ms the download has already expired. The
  // second is three seconds past it, and the third has a clock at which an ordinary target would
  // still be valid.
  for (const auto& [target, now] :
       {std::pair{Target("/files/a"), int64_t{2000}}, std::pair{Target("/files/a"), int64_t{5000}},
        std::pair{no_expiry, int64_t{1000}}}) {
    auto saved = saveDownloadWithClient(ctx_, target, Path("out"), client, FixedClock(now));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(errDownloadExpired));
    EXPECT_FALSE(fs::exists(Path("out")));
  }
  EXPECT_EQ(store_->requests(), 0);
}

TEST_F(TransferTest, FailedDownloadsLeaveNoFile) {
  transferClient client(StoreOptions());
  // Taken once the store and the client exist, so a later difference can come only from a
  // download.
  const std::vector<std::string> before = Names(dir_);
  struct Case {
    const char* path;
    const Error* want;
    const char* transfer_stage;
    const char* network_stage;
  };
  // The transfer stage tells how far a download got: "transfer" when the answer itself was
  // refused, "response" once its length or body was at fault. An empty network stage is expected
  // where the fault is not put down to the network.
  const Case cases[] = {
      {"/partial", &errDownloadFailed, "transfer", ""},
      {"/files/missing", &errDownloadFailed, "transfer", "http"},
      {"/moved", &errTransferRedirectRefused, "transfer", "http"},
      {"/broken", &errIncompleteDownload, "response", "response_decode"},
      {"/declared-huge", &errDownloadExceedsLimit, "response", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto saved =
        saveDownloadWithClient(ctx_, Target(c.path), Path("out"), client, FixedClock(1000));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(*c.want)) << saved.error().Text();
    Diagnostics d = DiagnosticsOf(saved.error());
    EXPECT_EQ(d.TransferStage, c.transfer_stage);
    EXPECT_EQ(d.NetworkStage, c.network_stage);
    EXPECT_TRUE(d.DurationMS.has_value());
    EXPECT_FALSE(fs::exists(Path("out")));
    // Comparing the folder as a whole also catches a temporary file left under another name, which
    // the check for "out" would miss.
    EXPECT_EQ(Names(dir_), before);
  }
}

TEST_F(TransferTest, UndeclaredDownloadOverTheLimitIsRemoved) {
  transferClient client(StoreOptions());
  auto saved =
      saveDownloadWithClient(ctx_, Target("/endless"), Path("out"), client, FixedClock(1000));
  ASSERT_FALSE(saved.has_value());
  // An overrun found while reading ends as an incomplete download, whereas "/declared-huge" gives
  // errDownloadExceedsLimit. The empty network stage sets it apart from "/broken", which has the
  // same error with "response_decode".
  EXPECT_TRUE(saved.error().Is(errIncompleteDownload)) << saved.error().Text();
  Diagnostics d = DiagnosticsOf(saved.error());
  EXPECT_EQ(d.TransferStage, "response");
  EXPECT_EQ(d.NetworkStage, "");
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(TransferTest, DownloadAddressIsCheckedLikeUploads) {
  // Neither a policy nor the store's certificate is set: the address must be refused before a TLS
  // handshake would matter.
  TransferClientOptions options;
  options.proxy = NoProxyFunc();
  transferClient client(std::move(options));
  DownloadTarget target{"https://127.0.0.1:" + std::to_string(store_->port()) + "/files/a",
                        Time::FromUnixMilli(2000), "r", "v"};
  auto saved = saveDownloadWithClient(ctx_, target, Path("out"), client, FixedClock(1000));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(errPrivateTransferTarget));
  EXPECT_FALSE(fs::exists(Path("out")));
  EXPECT_EQ(store_->requests(), 0);
}

}  // namespace
}  // namespace zelnor::capabilitycli
