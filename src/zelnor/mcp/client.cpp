/*
 * Runs an MCP client session in two layers. Client passes a request through the middleware chain
 * in send_ to RawRequest, which gives it an id and hands it to the ClientConnection; the typed
 * methods then decode the raw JSON result. StreamConnection writes on the calling thread, while
 * one reader thread matches responses to waiting calls through pending_, guarded by mu_. Connect
 * completes the initialize exchange before it hands out a client, and Close ends the connection
 * once.
 */
#include "zelnor/mcp/client.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::mcp {
namespace {

// ---- stream connection --------------------------------------------------------------------------

class StreamConnection final : public ClientConnection {
 public:
  explicit StreamConnection(std::unique_ptr<Transport> transport)
      : transport_(std::move(transport)) {
    // The thread starts in the constructor body because ReadLoop uses mu_, cv_ and pending_, which
    // are declared after reader_ and would not yet exist in the initializer list.
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // Close joins the reader before the members it uses are destroyed; a std::thread still joinable
  // at its destruction would terminate the process.
  ~StreamConnection() override { (void)Close(Context::Background()); }

  Result<Message> Call(const Context& ctx, const RequestId& id, std::string request) override {
    // Shared with the map because the reader erases the map entry on delivery, while this call
    // still has to read the message from it.
    auto pending = std::make_shared<Pending>();
    std::string key(id.raw());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (dead_) return Fail(ErrClosed);
      // Registered before the write, since the answer can arrive before Write returns and would be
      // dropped if its id were unknown.
      pending_[key] = pending;
    }
    // Written without holding mu_, so the reader can go on delivering other answers while this
    // write blocks.
    if (Status st = transport_->Write(ctx, request); !st) {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(key);
      return Fail(st.error());
    }
    std::unique_lock<std::mutex> lock(mu_);
    ctx.WaitFor(lock, cv_, [&] { return pending->done || dead_; });
    // Checked before dead_ and the context, so an answer that arrived just as either ended is
    // still returned. The reader has already erased the entry.
    if (pending->done) return std::move(pending->message);
    // Without this, an abandoned call would leave its entry in the map until an answer came.
    pending_.erase(key);
    if (dead_) return Fail(ErrClosed);
    return Fail(ctx.Err());
  }

  Status Notify(const Context& ctx, std::string notification) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (dead_) return ErrClosed;
    }
    return transport_->Write(ctx, notification);
  }

  Status Close(const Context&) override {
    // The transport is closed first because the reader waits in Read with a context that does not
    // end; joining before that could wait forever.
    transport_->Close();
    std::lock_guard<std::mutex> lock(join_mu_);
    // A notification handler runs on the reader thread and may call Close, and a thread cannot
    // join itself. After a join, joinable() is false, so closing again does nothing.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    return Ok();
  }

  void SetNotificationHandler(std::function<void(const Message&)> handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_notification_ = std::move(handler);
  }

 private:
  // Both fields are written by the reader and read by the waiting call, under mu_.
  struct Pending {
    bool done = false;
    Message message;
  };

  // Only a failed Read ends the loop. Input that cannot be split or parsed is skipped, so one bad
  // message does not end the session.
  void ReadLoop() {
    while (true) {
      auto raw = transport_->Read(Context::Background());
      if (!raw) break;
      auto batch = SplitBatch(*raw);
      if (!batch) continue;
      for (const std::string& element : *batch) {
        auto msg = ParseMessage(element);
        if (!msg) continue;  // nothing sensible to answer
        if (msg->IsResponse()) {
          std::lock_guard<std::mutex> lock(mu_);
          // The key is the id's raw text, so an answer must repeat the id exactly as it was sent.
          auto it = pending_.find(std::string(msg->id.raw()));
          if (it == pending_.end()) continue;  // a late answer to a cancelled call
          it->second->message = std::move(*msg);
          it->second->done = true;
          pending_.erase(it);
          // All waiting calls share cv_, so notify_one could wake a call whose answer this is not.
          cv_.notify_all();
        } else if (msg->IsNotification()) {
          std::function<void(const Message&)> handler;
          {
            std::lock_guard<std::mutex> lock(mu_);
            // The handler is copied under the lock and called outside it, because it may call
            // Notify or SetNotificationHandler, which lock mu_ themselves.
            handler = on_notification_;
          }
          if (handler) handler(*msg);
        } else if (msg->method == kMethodPing) {
          (void)transport_->Write(Context::Background(), EncodeResult(msg->id, "{}"));
        } else {
          (void)transport_->Write(
              Context::Background(),
              EncodeError(msg->id,
                          RpcError{kMethodNotFound, "method not found: " + msg->method, ""}));
        }
      }
    }
    // From here no answer can arrive. Setting dead_ wakes every waiting call, which then removes
    // its own entry and returns ErrClosed.
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<Transport> transport_;
  std::thread reader_;
  // Serializes joins. It is separate from mu_ because the reader needs mu_ to finish while Close
  // waits for it.
  std::mutex join_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  bool dead_ = false;
  std::function<void(const Message&)> on_notification_;
};

}  // namespace

std::unique_ptr<ClientConnection> NewStreamConnection(std::unique_ptr<Transport> transport) {
  return std::make_unique<StreamConnection>(std::move(transport));
}

// ---- Client -------------------------------------------------------------------------------------

Client::Client(std::unique_ptr<ClientConnection> connection, ClientOptions options)
    : connection_(std::move(connection)), options_(std::move(options)) {
  SendHandler h = [this](const Context& ctx, std::string_view method, std::string_view params) {
    return RawRequest(ctx, method, params);
  };
  // Each step wraps the handler built so far: for the list {a, b} the result is b(a(RawRequest)),
  // so b sees the request first.
  for (const SendingMiddleware& m : options_.sending_middleware) h = m(std::move(h));
  send_ = std::move(h);
}

Client::~Client() { (void)Close(Context::Background()); }

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx,
                                                std::unique_ptr<ClientConnection> connection,
                                                ClientOptions options) {
  // Done before options is moved into the client, and before initialize is sent, so that early
  // notifications find their handler.
  if (options.on_notification) connection->SetNotificationHandler(options.on_notification);
  std::unique_ptr<Client> client(new Client(std::move(connection), std::move(options)));
  const ClientOptions& o = client->options_;
  std::string params = R"({"protocolVersion":)";
  json::AppendString(params, o.protocol_version, false);
  params.append(R"(,"capabilities":)");
  // An empty string would leave the member without a value and make the params invalid JSON.
  params.append(o.capabilities.empty() ? std::string_view("{}") : std::string_view(o.capabilities));
  params.append(R"(,"clientInfo":)");
  params.append(o.info.Encode());
  params.push_back('}');

  auto fail = [&](Error err) -> Result<std::unique_ptr<Client>> {
    (void)client->Close(ctx);
    return Fail(std::move(err));
  };
  auto raw = client->send_(ctx, kMethodInitialize, params);
  if (!raw) return fail(raw.error());
  auto init = InitializeResult::Decode(*raw);
  if (!init) return fail(init.error());
  if (!IsSupportedProtocolVersion(init->protocol_version)) {
    return fail(
        Errorf("mcp: server answered unsupported protocol version %q", init->protocol_version));
  }
  client->init_ = std::move(*init);
  // Set before the initialized notification, so that a connection which sends the revision as a
  // header already includes it there.
  client->connection_->SetProtocolVersion(client->init_.protocol_version);
  if (Status st = client->Notify(ctx, kNotifyInitialized, {}); !st) return fail(st.error());
  return client;
}

Result<std::string> Client::RawRequest(const Context& ctx, std::string_view method,
                                       std::string_view params) {
  if (closed_.load()) return Fail(ErrClosed);
  // The atomic counter gives concurrent calls distinct ids, 1, 2, 3 and so on, which the
  // connection needs to tell their answers apart. A failed call still uses up its id.
  RequestId id = RequestId::Number(next_id_.fetch_add(1));
  auto response = connection_->Call(ctx, id, EncodeRequest(id, method, params));
  if (!response) {
    // MCP does not let a client cancel initialize, so no notice is sent for it.
    if (ctx.Done() && method != kMethodInitialize) {
      // Tell the server the answer is no longer wanted (best effort, not bound to the dead
      // context).
      std::string cancel = R"({"requestId":)";
      // The raw id is already JSON and goes in unquoted, while the reason is text that has to be
      // quoted and escaped.
      cancel.append(id.raw());
      cancel.append(R"(,"reason":)");
      json::AppendString(cancel, ctx.Err().Text(), false);
      cancel.push_back('}');
      // The limit bounds how long the notice can hold up the return of a call that has already
      // ended.
      auto [notify_ctx, stop] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      (void)connection_->Notify(notify_ctx, EncodeNotification(kNotifyCancelled, cancel));
      stop();
    }
    return Fail(response.error());
  }
  if (response->error) {
    return Fail(
        MakeRpcError(response->error->code, response->error->message, response->error->data));
  }
  return std::move(response->result);
}

Result<std::string> Client::Request(const Context& ctx, std::string_view method,
                                    std::string_view params) {
  return send_(ctx, method, params);
}

Status Client::Notify(const Context& ctx, std::string_view method, std::string_view params) {
  if (closed_.load()) return ErrClosed;
  return connection_->Notify(ctx, EncodeNotification(method, params));
}

Status Client::Ping(const Context& ctx) {
  auto r = Request(ctx, kMethodPing, {});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

// An empty cursor gives empty params, which asks for the first page.
std::string CursorParams(std::string_view cursor) {
  if (cursor.empty()) return {};
  std::string params = R"({"cursor":)";
  json::AppendString(params, cursor, false);
  params.push_back('}');
  return params;
}

// The raw items of `member` (an array) in a result object, and its next cursor.
struct Page {
  // These are views, so the text given to ReadPage must outlive the page; the listing methods keep
  // it in raw until every item is decoded.
  std::vector<std::string_view> items;
  std::string next_cursor;
};

// The text is parsed to validate it and to read the cursor, but the items are cut from the raw
// text, which preserves their original bytes.
Result<Page> ReadPage(std::string_view raw, std::string_view member) {
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kLastWins;
  o.max_depth = 1000;
  auto value = json::Parse(raw, o);
  if (!value) return Fail(Errorf("mcp: decode listing: %w", value.error()));
  if (!value->IsObject()) return Fail(Error::New("mcp: decode listing: not a JSON object"));
  Page page;
  if (const json::Value* c = value->Find("nextCursor"); c != nullptr && !c->IsNull()) {
    if (!c->IsString()) return Fail(Error::New("mcp: decode listing: nextCursor is not a string"));
    page.next_cursor = c->AsString();
  }
  auto list = FindRawMember(raw, member);
  // A missing or null list is an empty page, not an error, and its cursor is kept because further
  // pages may follow.
  if (!list || *list == "null") return page;
  auto items = RawItems(*list);
  if (!items) return Fail(Errorf("mcp: decode listing: %w", items.error()));
  page.items = std::move(*items);
  return page;
}

}  // namespace

// One item that fails to decode fails the whole page; no partial list is returned.
Result<ListToolsResult> Client::ListTools(const Context& ctx, std::string_view cursor) {
  auto raw = Request(ctx, kMethodToolsList, CursorParams(cursor));
  if (!raw) return Fail(raw.error());
  auto page = ReadPage(*raw, "tools");
  if (!page) return Fail(page.error());
  ListToolsResult result;
  result.next_cursor = std::move(page->next_cursor);
  for (std::string_view item : page->items) {
    auto tool = Tool::FromRaw(item);
    if (!tool) return Fail(tool.error());
    result.tools.push_back(std::move(*tool));
  }
  return result;
}

Result<std::vector<Tool>> Client::ListAllTools(const Context& ctx, int max_pages) {
  std::vector<Tool> all;
  std::string cursor;
  for (int page = 0; page < max_pages; ++page) {
    auto r = ListTools(ctx, cursor);
    if (!r) return Fail(r.error());
    for (Tool& t : r->tools) all.push_back(std::move(t));
    if (r->next_cursor.empty()) return all;
    // This catches a cursor repeated at once. A longer cycle such as a, b, a runs until max_pages
    // ends it.
    if (r->next_cursor == cursor) return Fail(Error::New("mcp: tool listing did not advance"));
    cursor = std::move(r->next_cursor);
  }
  // Reached when the last allowed page still names another, and also when max_pages is zero or
  // less, in which case nothing is sent.
  return Fail(Errorf("mcp: tool listing exceeded %d pages", max_pages));
}

Result<CallToolResult> Client::CallTool(const Context& ctx, const CallToolParams& params) {
  auto raw = Request(ctx, kMethodToolsCall, params.Encode());
  if (!raw) return Fail(raw.error());
  return CallToolResult::Decode(*raw);
}

Result<ListResourcesResult> Client::ListResources(const Context& ctx, std::string_view cursor) {
  auto raw = Request(ctx, kMethodResourcesList, CursorParams(cursor));
  if (!raw) return Fail(raw.error());
  auto page = ReadPage(*raw, "resources");
  if (!page) return Fail(page.error());
  ListResourcesResult result;
  result.next_cursor = std::move(page->next_cursor);
  for (std::string_view item : page->items) {
    auto r = Resource::FromRaw(item);
    if (!r) return Fail(r.error());
    result.resources.push_back(std::move(*r));
  }
  return result;
}

Result<ListResourceTemplatesResult> Client::ListResourceTemplates(const Context& ctx,
                                                                  std::string_view cursor) {
  auto raw = Request(ctx, kMethodResourceTemplatesList, CursorParams(cursor));
  if (!raw) return Fail(raw.error());
  auto page = ReadPage(*raw, "resourceTemplates");
  if (!page) return Fail(page.error());
  ListResourceTemplatesResult result;
  result.next_cursor = std::move(page->next_cursor);
  for (std::string_view item : page->items) {
    auto t = ResourceTemplate::FromRaw(item);
    if (!t) return Fail(t.error());
    result.resource_templates.push_back(std::move(*t));
  }
  return result;
}

Result<ReadResourceResult> Client::ReadResource(const Context& ctx,
                                                const ReadResourceParams& params) {
  auto raw = Request(ctx, kMethodResourcesRead, params.Encode());
  if (!raw) return Fail(raw.error());
  return ReadResourceResult::Decode(*raw);
}

// The flag is set before the connection is closed, so new requests are refused meanwhile. A second
// caller waits on the mutex, then gets Ok even if the first close failed.
Status Client::Close(const Context& ctx) {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_.exchange(true)) return Ok();
  return connection_->Close(ctx);
}

}  // namespace zelnor::mcp
