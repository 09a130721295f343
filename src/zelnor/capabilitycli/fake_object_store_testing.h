// A fake object store for the transfer tests: an HTTPS server on 127.0.0.1 with a certificate for a
// made-up public host name, which only the tests' resolver maps to loopback. Test code only.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelnor/capabilitycli/transfer.h"

namespace zelnor::testsupport {}

namespace zelnor::capabilitycli::testsupport {
// This namespace hides zelnor::testsupport; what is not declared here is found there, so
// `testsupport::X` names the shared support whether or not this header is in the unit.
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// The made-up public name of the fake object store; only the test resolver knows it.
constexpr char kStoreHost[] = "objects.zelnor-test.example";

// A self-signed certificate for kStoreHost (valid until 2126) and its key.
constexpr char kCertificatePem[] = R"(-----BEGIN CERTIFICATE-----
MIIBvDCCAWOgAwIBAgIUWZFwXrvW7G7mMyjXkSHYXFpkPZwwCgYIKoZIzj0EAwIw
HzEdMBsGA1UEAwwUemVsbm9yIHRyYW5zZmVyIHRlc3QwIBcNMjYxMjE2MDQyMTIy
WhgPMjEyNjExMjIwNDIxMjJaMB8xHTAbBgNVBAMMFHplbG5vciB0cmFuc2ZlciB0
ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESWN24mPOdr90Eg9k7pjpWYCp
psljDiYBw4ymLs6ND4cL8s9KzdQQaq4P00iFVQ0Txzjwq7mOGHsu0Y//FVD0RaN7
MHkwHQYDVR0OBBYEFOq3cyWtvURO1DXyOsEVOJDtldQVMB8GA1UdIwQYMBaAFOq3
cyWtvURO1DXyOsEVOJDtldQVMA8GA1UdEwEB/wQFMAMBAf8wJgYDVR0RBB8wHYIb
b2JqZWN0cy56ZWxub3ItdGVzdC5leGFtcGxlMAoGCCqGSM49BAMCA0cAMEQCICIe
ONrsps7kmNdGZNAQob9tFXfg2yrG5U2FuPvdI3IoAiA6ybtd/3L6uuh3wRF2/ful
nfK+3DzpLst4B0AFWgbEng==
-----END CERTIFICATE-----
)";
constexpr char kKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgmtoG+PLxxP4FgcqC
vf1cce2nfkiRJM/gvpfnyAPvZe2hRANCAARJY3biY852v3QSD2TumOlZgKmmyWMO
JgHDjKYuzo0Phwvyz0rN1BBqrg/TSIVVDRPHOPCruY4Yey7Rj/8VUPRF
-----END PRIVATE KEY-----
)";

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of `size` zero bytes that takes no disk space.
inline void WriteSparseFile(const std::string& path, int64_t size) {
  WriteFile(path, "");
  if (::truncate(path.c_str(), size) != 0) std::abort();
}

// One PUT the store accepted.
struct StoredObject {
  std::string body;
  std::string content_type;
  std::vector<std::string> header_names;
};

// An HTTPS object store on 127.0.0.1 with scripted answers.
class FakeObjectStore {
 public:
  explicit FakeObjectStore(const std::string& dir)
      : cert_path_(dir + "/store-cert.pem"), key_path_(dir + "/store-key.pem") {
    WriteFile(cert_path_, kCertificatePem);
    WriteFile(key_path_, kKeyPem);
    server_ = std::make_unique<httplib::SSLServer>(cert_path_.c_str(), key_path_.c_str());
    server_->set_payload_max_length(64 << 20);
    auto count = [this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    };
    server_->set_pre_routing_handler(count);
    server_->Put(R"(/objects/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      StoredObject obj{req.body, req.get_header_value("Content-Type"), {}};
      for (const auto& [name, value] : req.headers) obj.header_names.push_back(name);
      objects_[req.path] = std::move(obj);
      res.status = 200;
    });
    server_->Put("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_header("X-Log-ID", "log-403");
    });
    server_->Put("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "https://elsewhere.zelnor-test.example/objects/x");
    });
    server_->Put("/created",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_->Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_->Get("/partial", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_content("part", "application/octet-stream");
    });
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://elsewhere.zelnor-test.example/files/x");
    });
    server_->Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // Declares 100000 bytes, sends ten, then drops the connection.
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    server_->Get("/declared-huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(kMaxDownloadBytes) + 1,
                               "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'x');
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    server_->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // No declared length: chunks until the client gives up (or well past the limit).
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         static const std::string block(1 << 20, 'y');
                                         if (offset > static_cast<size_t>(kMaxDownloadBytes) * 2) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(block.data(), block.size());
                                       });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~FakeObjectStore() {
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  const std::string& cert_path() const { return cert_path_; }
  std::string Url(const std::string& path) const {
    return "https://" + std::string(kStoreHost) + ":" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  std::optional<StoredObject> Object(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  void AddFile(const std::string& name, std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(content);
  }

 private:
  std::string cert_path_, key_path_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, StoredObject> objects_;
  std::map<std::string, std::string> files_;
};

// TransferClientOptions that reach the store: its name resolves to loopback, loopback is admitted
// (everything else is judged as in production), no proxy, the store's certificate trusted.
inline TransferClientOptions StoreClientOptions(const FakeObjectStore& store) {
  TransferClientOptions o;
  o.resolver = [](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
    if (host == kStoreHost) return std::vector<std::string>{"127.0.0.1"};
    return SystemResolver()(ctx, host);
  };
  o.address_policy = [](std::string_view ip) {
    return ip == "127.0.0.1" || IsPublicTransferAddress(ip);
  };
  o.proxy = [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
  o.ca_file = store.cert_path();
  return o;
}

}  // namespace zelnor::capabilitycli::testsupport
