// libcurl is loaded by the first exchange or URL parse, and a library that cannot be loaded is an
// ordinary error. Each case runs in a fresh process (the library, once loaded, stays loaded).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/http/client.h"

namespace zelnor::http {
namespace {

bool CurlLoaded() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // only drops the reference RTLD_NOLOAD took
  return true;
}

[[noreturn]] void Finish(bool ok, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Death tests re-executed from scratch, so that the child starts without libcurl and with the
// environment the test gives it.
class LoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }

 private:
  std::string saved_style_;
};

TEST_F(LoadingTest, NothingLoadsLibcurlBeforeTheFirstUse) {
  EXPECT_EXIT(
      {
        if (CurlLoaded()) Finish(false, "loaded at start");
        Client client;
        DefaultClient();
        if (CurlLoaded()) Finish(false, "loaded by a client");
        Result<std::string> origin = Origin("http://127.0.0.1:9/x");
        if (!origin || *origin != "http://127.0.0.1:9") Finish(false, "origin failed");
        if (!CurlLoaded()) Finish(false, "not loaded by a URL parse");
        Finish(true, "loaded on first use");
      },
      ::testing::ExitedWithCode(0), "loaded on first use");
}

TEST_F(LoadingTest, AnUnloadableLibraryFailsEachExchange) {
  // A file that is not a shared object takes the library's name on the search path.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelnor-curl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "libcurl.so.4") << "not a library\n";
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);

  EXPECT_EXIT(
      {
        Request req;
        req.method = "GET";
        req.url = "http://127.0.0.1:9/";
        Result<Response> sent = DefaultClient().Send(Context::Background(), req);
        if (sent) Finish(false, "an exchange without libcurl succeeded");
        const TransportError* p = sent.error().As<TransportError>();
        if (p == nullptr || p->kind != ErrorKind::kOther || p->phase != Phase::kNotSent) {
          Finish(false, "unexpected payload: " + sent.error().Text());
        }
        const std::string sent_text = sent.error().Text();
        Result<std::string> origin = Origin("http://127.0.0.1:9/x");
        if (origin) Finish(false, "a URL parsed without libcurl");
        if (origin.error().Text().rfind("HTTP support unavailable: ", 0) != 0) {
          Finish(false, "origin: " + origin.error().Text());
        }
        Finish(true, sent_text);
      },
      ::testing::ExitedWithCode(0), "^HTTP support unavailable: .*libcurl\\.so\\.4");

  if (old != nullptr) {
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelnor::http
