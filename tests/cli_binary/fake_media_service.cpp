// A loopback fake of the service and of its object store, for tests that run the built command
// line: the MCP endpoint (plain HTTP on 127.0.0.1) answers tools from a script, and an HTTPS object
// store on 127.0.0.1 records every request it receives. The store's certificate, issued at start by
// a throw-away authority (the openssl command), is valid both for the made-up public name
// objects.zelnor-test.example and for 127.0.0.1: a client that wrongly connected to an address on
// 127.0.0.1 would get through and its request would show up in the record.
//
//   fake_media_service --dir DIR --script SCRIPT.json
//
// The script, read after the store has its port ("@STORE@" in it becomes
// "https://objects.zelnor-test.example:<port>", "@STORE_IP@" becomes "https://127.0.0.1:<port>"):
//
//   {"token": "...",                          echoed in X-Log-ID of every answer of both servers
//    "tools": {"zelnor_resource_upload_begin": {"result": {...}},     structured result
//              "zelnor_resource_upload_complete": {"failure": {...}}}, error result (Failure JSON)
//    "store": {"status": {"/objects/a": 403},   PUT answers by path (default 200)
//              "files": {"/files/a": "bytes"},  GET answers by path (default 404)
//              "stalled": {"/files/b": {"size": 1048576, "sent": 65536}}}}
//                                          GET answers 200 with a body of "size" bytes of which
//                                          only the first "sent" are sent; the rest never comes
//                                          (the answer stays open until the store stops)
//
// It writes the authority's certificate to DIR/store-ca.pem, prints one line of JSON
// {"mcp_url": ..., "store_port": ..., "ca_file": ...}, serves until its standard input ends, then
// prints one line of JSON with what it saw: {"tool_calls": [{"name", "arguments"}],
// "mcp_requests": n, "store_requests": [{"method", "path", "query", "headers", "size", "sha256"}]}
// and exits.
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fake_service.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/mcp/protocol.h"

namespace {

using zelnor::json::Value;

constexpr char kStoreHost[] = "objects.zelnor-test.example";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate authority (dir/store-ca.pem) and the store's certificate and key signed by it
// (dir/store-cert.pem, dir/store-key.pem), for kStoreHost and 127.0.0.1, valid for two days.
bool MakeCertificates(const std::string& dir) {
  {
    std::ofstream ext(dir + "/store.ext");
    ext << "subjectAltName=DNS:" << kStoreHost << ",IP:127.0.0.1\n"
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (!ext) return false;
  }
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd '" + dir + "' && openssl req -x509" + key +
      " -keyout store-ca.key -out store-ca.pem -days 2 -subj '/CN=zelnor store test authority'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
      " && openssl req" + key + " -keyout store-key.pem -out store.csr -subj '/CN=" + kStoreHost +
      "' && openssl x509 -req -in store.csr -CA store-ca.pem -CAkey store-ca.key" +
      " -CAcreateserial -out store-cert.pem -days 2 -extfile store.ext";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

struct StoreRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t size = 0;
  std::string sha256;
};

// The HTTPS object store: PUT and GET on any path, answered from the script, every request kept.
class ObjectStore {
 public:
  explicit ObjectStore(const std::string& dir)
      : ca_(dir + "/store-ca.pem"), cert_(dir + "/store-cert.pem"), key_(dir + "/store-key.pem") {
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    server_->set_payload_max_length(64 << 20);
    server_->Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard<std::mutex> lock(mu_);
      auto it = put_status_.find(req.path);
      res.status = it == put_status_.end() ? 200 : it->second;
      Echo(res);
    });
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard<std::mutex> lock(mu_);
      Echo(res);
      if (auto stalled = stalled_.find(req.path); stalled != stalled_.end()) {
        Stall(res, stalled->second);
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~ObjectStore() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

  void Script(const Value& store, std::string token) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(token);
    if (const Value* status = store.Find("status"); status != nullptr && status->IsObject()) {
      for (const auto& m : status->Members()) {
        put_status_[m.key] = static_cast<int>(m.value.ToInt64().value_or(500));
      }
    }
    if (const Value* files = store.Find("files"); files != nullptr && files->IsObject()) {
      for (const auto& m : files->Members()) files_[m.key] = m.value.AsString();
    }
    if (const Value* stalled = store.Find("stalled"); stalled != nullptr && stalled->IsObject()) {
      for (const auto& m : stalled->Members()) {
        Stalled& s = stalled_[m.key];
        if (const Value* size = m.value.Find("size")) s.size = size->ToInt64().value_or(0);
        if (const Value* sent = m.value.Find("sent")) s.sent = sent->ToInt64().value_or(0);
        if (s.sent > s.size) s.sent = s.size;
      }
    }
  }

  Value Report() {
    std::lock_guard<std::mutex> lock(mu_);
    Value out = Value::Array();
    for (const StoreRequest& r : requests_) {
      Value headers = Value::Array();
      for (const auto& [name, value] : r.headers) {
        headers.Push(Value::Array({Value::String(name), Value::String(value)}));
      }
      out.Push(Value::Object({{"method", Value::String(r.method)},
                              {"path", Value::String(r.path)},
                              {"query", Value::String(r.query)},
                              {"headers", std::move(headers)},
                              {"size", Value::Uint(r.size)},
                              {"sha256", Value::String(r.sha256)}}));
    }
    return out;
  }

 private:
  void Record(const httplib::Request& req) {
    StoreRequest r{req.method, req.path, "", {}, req.body.size(), zelnor::Sha256Hex(req.body)};
    for (const auto& [name, value] : req.params) {
      r.query += (r.query.empty() ? "" : "&") + name + "=" + value;
    }
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(name, value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  }

  // A GET answer that is cut short by the store, not by the network.
  struct Stalled {
    int64_t size = 0;
    int64_t sent = 0;
  };

  // A body that declares its whole size, sends its first part and then waits for the store to stop
  // (the provider runs after the handler returned, outside mu_).
  void Stall(httplib::Response& res, Stalled s) {
    res.set_content_provider(static_cast<size_t>(s.size), "application/octet-stream",
                             [this, s](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < static_cast<size_t>(s.sent)) {
                                 const std::string part(static_cast<size_t>(s.sent) - offset, 'z');
                                 return sink.write(part.data(), part.size());
                               }
                               std::unique_lock<std::mutex> lock(mu_);
                               stopped_.wait(lock, [this] { return stopping_; });
                               return false;
                             });
  }

  void Echo(httplib::Response& res) {
    if (!token_.empty()) res.set_header("X-Log-ID", token_);
  }

  std::string ca_, cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string token_;
  std::map<std::string, int> put_status_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Stalled> stalled_;
  bool stopping_ = false;
  std::condition_variable stopped_;
  std::vector<StoreRequest> requests_;
};

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: fake_media_service --dir DIR --script SCRIPT.json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, script_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (dir.empty() || script_path.empty() || argc % 2 != 1) return Usage();

  if (!MakeCertificates(dir)) {
    std::fprintf(stderr, "fake_media_service: openssl could not make the store's certificates\n");
    return 1;
  }
  ObjectStore store(dir);
  std::string text = ReadFile(script_path);
  const std::string port = std::to_string(store.port());
  ReplaceAll(text, "@STORE@", "https://" + std::string(kStoreHost) + ":" + port);
  ReplaceAll(text, "@STORE_IP@", "https://127.0.0.1:" + port);
  auto script = zelnor::json::Parse(text);
  if (!script || !script->IsObject()) {
    std::fprintf(stderr, "fake_media_service: the script is not a JSON object\n");
    return 2;
  }
  std::string token;
  if (const Value* t = script->Find("token"); t != nullptr && t->IsString()) token = t->AsString();
  if (const Value* s = script->Find("store"); s != nullptr) store.Script(*s, token);

  auto service = zelnor::testsupport::FakeService::Start();
  if (!service) {
    std::fprintf(stderr, "fake_media_service: %s\n", service.error().Text().c_str());
    return 1;
  }
  if (!token.empty()) (*service)->SetResponseHeader("X-Log-ID", token);
  if (const Value* tools = script->Find("tools"); tools != nullptr && tools->IsObject()) {
    for (const auto& m : tools->Members()) {
      if (const Value* result = m.value.Find("result")) {
        (*service)->SetStructuredResult(m.key, zelnor::json::Write(*result));
      } else if (const Value* failure = m.value.Find("failure")) {
        (*service)->SetToolResult(
            m.key, zelnor::mcp::CallToolResult::ErrorText(zelnor::json::Write(*failure)));
      }
    }
  }

  Value ready = Value::Object({{"mcp_url", Value::String((*service)->URL())},
                               {"store_port", Value::Int(store.port())},
                               {"ca_file", Value::String(store.ca())}});
  std::printf("%s\n", zelnor::json::Write(ready).c_str());
  std::fflush(stdout);

  // Serve until the test closes our standard input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }

  Value calls = Value::Array();
  for (const auto& call : (*service)->ToolCalls()) {
    auto arguments = zelnor::json::Parse(call.arguments);
    calls.Push(Value::Object(
        {{"name", Value::String(call.name)}, {"arguments", arguments ? *arguments : Value()}}));
  }
  Value report = Value::Object({{"tool_calls", std::move(calls)},
                                {"mcp_requests", Value::Uint((*service)->Requests().size())},
                                {"store_requests", store.Report()}});
  std::printf("%s\n", zelnor::json::Write(report).c_str());
  std::fflush(stdout);
  return 0;
}
