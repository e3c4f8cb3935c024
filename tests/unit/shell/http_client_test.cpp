#include "shell/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// The test servers are local: keep any proxy of the environment out of the way.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // Initializing this constant runs the lambda during static initialization, so both variables are
  // set before any test builds a client.
  return true;
}();

// One request head as parse read it; headers keep their order and any duplicates.
struct ReceivedRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;

  // Lookup through find_header, which per the tests below ignores case and gives the first match;
  // nullptr when the header is absent.
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A small HTTP/1.1 server on 127.0.0.1 that answers every connection with a
// scripted response and records the requests it received.
class LoopbackServer {
 public:
  // A view of one accepted socket for the handler; serve closes the descriptor once the handler
  // returns.
  class Connection {
   public:
    // stopping_ refers to the server's flag, so a Connection must not outlive its server; serve
    // keeps it local.
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    void send(std::string_view bytes) {
      while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; the loop covers
        // partial writes.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // On error or a closed peer the rest is dropped silently, and the client simply sees less
        // than was scripted.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Waits, but gives up early when the server stops.
    void pause(std::chrono::milliseconds d) {
      // Checked every 5 ms, so a server destroyed during a 60 s pause finishes within a few
      // milliseconds.
      const auto until = std::chrono::steady_clock::now() + d;
      while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // EXPECT rather than ASSERT: a failure is recorded and construction goes on.
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 16 leaves room for the eight simultaneous clients of ConcurrentRequests.
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Order matters: the acceptor is joined first, so no worker is added to workers_ while they are
  // joined, and the listening socket is closed only after no thread polls it.
  ~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  // The path is appended as given, so it should start with a slash.
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // A copy taken under the lock, because worker threads append while tests read.
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The 20 ms poll timeout makes the loop recheck stopping_; workers_ is written only here until
  // the destructor joins this thread.
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until the blank line that ends the head; any request body stays unread.
  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // Checked before each poll, so a client that never completes its head still lets the server
      // stop.
      if (stopping_) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed; either way, reading stops.
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The handler runs only for a complete head; anything else, such as a TLS handshake, is just
    // closed.
    if (head.find("\r\n\r\n") != std::string::npos) {
      ReceivedRequest request = parse(head);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler answers, so by the time the client returns, its request is
        // in the list.
        requests_.push_back(request);
      }
      Connection connection(fd, stopping_);
      handler_(request, connection);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Expects a well-formed head; for example "GET /a/start HTTP/1.1\r\nHost: x\r\n\r\n" gives
  // method "GET", target "/a/start" and headers [("Host","x")].
  static ReceivedRequest parse(const std::string& head) {
    ReceivedRequest r;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      line_end = head.find("\r\n", pos);
      // An empty line (the CRLF right at pos) or no further CRLF ends the headers.
      if (line_end == pos || line_end == std::string::npos) break;
      const std::string line = head.substr(pos, line_end - pos);
      const std::size_t colon = line.find(':');
      // The value starts after the first colon; leading spaces are stripped just below, trailing
      // ones are kept.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = line_end + 2;
    }
    return r;
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Shared by the acceptor, every worker and every Connection, all of which watch it to end their
  // waits.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards requests_ only.
  std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

// Each request on a client of its own, as the product makes them.
std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request) {
  // The default configuration; a building failure is returned as the HttpError itself.
  auto client = build_platform_http_client({});
  if (!client) return std::unexpected(client.error());
  return (*client)->fetch(request);
}

std::expected<HttpResponseHead, HttpError> http_stream(const HttpRequest& request, HttpHeadHandler on_head,
                                                       HttpChunkHandler on_chunk) {
  auto client = build_platform_http_client({});
  if (!client) return std::unexpected(client.error());
  return (*client)->stream(request, std::move(on_head), std::move(on_chunk));
}

std::string body_text(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// A fixed response with a Content-Length.
LoopbackServer::Handler respond(std::string status_line, std::string body, std::string extra_headers = "") {
  // Captures by copy, so the handler outlives the arguments; extra_headers must end each line with
  // CRLF, and Connection: close is always sent.
  return [=](const ReceivedRequest&, LoopbackServer::Connection& c) {
    c.send(status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "Connection: close\r\n\r\n" + body);
  };
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  // Bounds any test whose server hangs.
  r.timeout = 10s;
  return r;
}

// The ASSERT returns from this helper only; the calling test goes on.
void expect_error(const std::expected<HttpResponse, HttpError>& r, HttpErrorKind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().text, text);
}

TEST(HttpFetch, ReturnsStatusHeadersAndBody) {
  LoopbackServer server(respond("HTTP/1.1 200 Fine", "%PDF-1.7 body",
                                "Content-Type: application/pdf\r\nX-Twice: a\r\nx-twice: b\r\n"
                                "Content-Disposition: attachment; filename=\"r\xC3\xA4.pdf\"\r\n"));
  HttpRequest request = get(server.url("/api/report?output=pdf"));
  request.headers = {{"Accept", "*/*"}, {"Authorization", "Bearer token"}};
  const auto r = http_fetch(request);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "Fine");
  EXPECT_EQ(body_text(*r), "%PDF-1.7 body");
  EXPECT_EQ(r->effective_url, server.url("/api/report?output=pdf"));
  ASSERT_NE(find_header(r->headers, "content-type"), nullptr);
  EXPECT_EQ(*find_header(r->headers, "content-type"), "application/pdf");
  // Both spellings are kept in order, and the lookup gives the first, "a".
  EXPECT_EQ(*find_header(r->headers, "X-TWICE"), "a");
  EXPECT_EQ(*find_header(r->headers, "Content-Disposition"), "attachment; filename=\"r\xC3\xA4.pdf\"");
  int twice = 0;
  // Counts exact names, proving that neither duplicate was merged or dropped.
  for (const auto& [name, value] : r->headers) twice += (name == "X-Twice" || name == "x-twice") ? 1 : 0;
  EXPECT_EQ(twice, 2);

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/api/report?output=pdf");
  ASSERT_NE(received[0].header("Authorization"), nullptr);
  EXPECT_EQ(*received[0].header("Authorization"), "Bearer token");
  EXPECT_EQ(*received[0].header("Accept"), "*/*");
  // No coding is asked for: the body arrives as the server has it.
  EXPECT_EQ(received[0].header("Accept-Encoding"), nullptr);
}

TEST(HttpFetch, ReasonPhraseFromTableWhenStatusLineHasNone) {
  // A reason after the status code is kept; with none, even after a trailing space, the canonical
  // table supplies it, and unknown codes get a placeholder.
  for (const auto& [status_line, reason] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP/1.1 404", "Not Found"}, {"HTTP/1.1 404 ", "Not Found"}, {"HTTP/1.1 499", "<unknown status code>"},
           {"HTTP/1.1 404 Nope", "Nope"}, {"HTTP/1.1 204 No Content", "No Content"}}) {
    LoopbackServer server(respond(status_line, ""));
    const auto r = http_fetch(get(server.url()));
    ASSERT_TRUE(r.has_value()) << status_line << ": " << r.error().text;
    EXPECT_EQ(r->reason, reason) << status_line;
    // Each respond here sends Content-Length 0.
    EXPECT_TRUE(r->body.empty());
  }
}

TEST(HttpFetch, CanonicalReasonPhrases) {
  EXPECT_EQ(canonical_reason_phrase(200), "OK");
  // The table's wording is matched exactly, including the missing hyphen.
  EXPECT_EQ(canonical_reason_phrase(203), "Non Authoritative Information");
  EXPECT_EQ(canonical_reason_phrase(404), "Not Found");
  EXPECT_EQ(canonical_reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(canonical_reason_phrase(511), "Network Authentication Required");
  EXPECT_EQ(canonical_reason_phrase(499), "<unknown status code>");
  EXPECT_EQ(canonical_reason_phrase(0), "<unknown status code>");
}

TEST(HttpFetch, BuilderErrors) {
  HttpRequest bad_header = get("http://127.0.0.1:1/");
  bad_header.headers = {{"Authorization", "Bearer a\x01" "b"}};
  HttpRequest bad_name = get("http://127.0.0.1:1/");
  bad_name.headers = {{"Bad Name", "x"}};
  HttpRequest bad_method = get("http://127.0.0.1:1/");
  bad_method.method = "GE T";
  // Empty, unparseable and relative URLs, schemes other than http(s), a control byte in a value, a
  // space in a name or method: each must fail while building, with one generic text.
  for (const HttpRequest& r : {get(""), get("not a url"), get("/relative"), get("ftp://127.0.0.1/x"),
                               get("file:///etc/passwd"), bad_header, bad_name, bad_method}) {
    expect_error(http_fetch(r), HttpErrorKind::Builder, "builder error");
  }
}

TEST(HttpFetch, ConnectionRefused) {
  // A port that was free a moment ago.
  std::uint16_t port = 0;
  {
    // The server is destroyed at the end of this block, leaving nothing listening on the port.
    LoopbackServer server(respond("HTTP/1.1 200 OK", ""));
    port = server.port();
  }
  const auto r = http_fetch(get("http://127.0.0.1:" + std::to_string(port) + "/secret-path"));
  expect_error(r, HttpErrorKind::Request, "error sending request");
  // The error text carries no part of the URL.
  EXPECT_EQ(r.error().text.find("secret-path"), std::string::npos);
}

TEST(HttpFetch, TimeOutBeforeTheHead) {
  // The handler never answers, so the 200 ms total timeout ends the request before any head: kind
  // Request.
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& c) { c.pause(5s); });
  HttpRequest request = get(server.url());
  request.timeout = 200ms;
  expect_error(http_fetch(request), HttpErrorKind::Request, "error sending request");
}

TEST(HttpFetch, TimeOutDuringTheBody) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& c) {
    // The head arrives with 4 of 100 announced bytes, so the timeout falls in the body: kind Body.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    c.pause(60s);
  });
  HttpRequest request = get(server.url());
  // Long enough for the head to come first on a busy machine.
  request.timeout = 2s;
  expect_error(http_fetch(request), HttpErrorKind::Body, "request or response body error");
}

TEST(HttpFetch, StalledTransfersEndAtTheLowSpeedLimit) {
  struct Case {
    const char* name;
    std::string sent;  // then the server stalls
    HttpErrorKind kind;
  };
  // c is captured by reference, which holds because each server is destroyed inside its loop
  // iteration.
  for (const Case& c : {Case{"before the head", "", HttpErrorKind::Request},
                        Case{"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npart",
                             HttpErrorKind::Body}}) {
    LoopbackServer server([&c](const ReceivedRequest&, LoopbackServer::Connection& conn) {
      conn.send(c.sent);
      conn.pause(60s);
    });
    HttpRequest request = get(server.url());
    // 0 ms sets no total limit, so only the low-speed rule (under 512 bytes per second for 1 s)
    // can end the transfer; the kind shows whether the head had arrived.
    request.timeout = 0ms;
    request.low_speed_bytes = 512;
    request.low_speed_time = 1s;
    const auto started = std::chrono::steady_clock::now();
    const auto r = http_fetch(request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Well under the 60 s stall, so the low-speed limit, not the server, ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
}

TEST(HttpFetch, ConnectTimeOutCoversTheTlsHandshake) {
  // A server that accepts and never answers the TLS handshake.
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection&) {});
  // The server speaks no TLS; serve never sees a complete head and keeps the socket open until the
  // client leaves.
  HttpRequest request = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  request.timeout = 0ms;
  // With no total limit, only connect_timeout can end the wait for the handshake.
  request.connect_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  expect_error(http_fetch(request), HttpErrorKind::Request, "error sending request");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HttpStream, AnAbortedBodyIsNotReadToItsEnd) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& c) {
    // 100 MB are announced but only 100 kB are sent before a 60 s stall; the first chunk's false
    // return must end the call quickly with kind Body.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(100000, 'x'));
    c.pause(60s);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto head = http_stream(
      get(server.url()), [](const HttpResponseHead&) { return true; },
      [](std::span<const std::uint8_t>) { return false; });
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpErrorKind::Body);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HttpFetch, ConnectionDroppedMidBody) {
  struct Case {
    std::size_t announced, sent;
    const char* more_headers;
  };
  // A short body, a longer one, none at all, and one with Connection: close: each ends early, and
  // each is a body error.
  for (const Case& k : {Case{100, 50, ""}, Case{200000, 70000, ""}, Case{100, 0, ""},
                        Case{200000, 70000, "Connection: close\r\n"}}) {
    LoopbackServer server([k](const ReceivedRequest&, LoopbackServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k.announced) + "\r\n" + k.more_headers +
             "\r\n" + std::string(k.sent, 'x'));
    });
    SCOPED_TRACE(std::to_string(k.sent) + " of " + std::to_string(k.announced) + " " + k.more_headers);
    expect_error(http_fetch(get(server.url())), HttpErrorKind::Body, "request or response body error");
  }
}

TEST(HttpFetch, ALengthThatIsNoNumberIsRefused) {
  // A length that is not a plain decimal refuses the head itself: kind Request.
  for (const std::string length : {"abc", "-100", "1x", ""}) {
    LoopbackServer server([length](const ReceivedRequest&, LoopbackServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + std::string(100, 'y'));
    });
    expect_error(http_fetch(get(server.url())), HttpErrorKind::Request, "error sending request");
  }
  // A decimal beyond 64 bits announces nothing: the body is what comes before the end.
  for (const std::string length : {"+3", "18446744073709551616"}) {
    LoopbackServer server([length](const ReceivedRequest&, LoopbackServer::Connection& c) {
      // "+3" and a value past 64 bits are taken as no length, so the body runs to the close:
      // "abc".
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\nabc");
    });
    const auto r = http_fetch(get(server.url()));
    ASSERT_TRUE(r.has_value()) << length << ": " << r.error().text;
    EXPECT_EQ(body_text(*r), "abc") << length;
  }
}

TEST(HttpStream, AHeadRefusedForItsLengthEndsAtOnce) {
  for (const std::string more : {"", "Connection: close\r\n"}) {
    LoopbackServer server([more](const ReceivedRequest&, LoopbackServer::Connection& c) {
      // 629145600 bytes is 600 MiB; the head callback refuses it, and the call must end at once
      // whether or not the server closes.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 629145600\r\n" + more + "\r\n" + std::string(100, 'y'));
      c.pause(60s);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto head = http_stream(
        get(server.url()), [](const HttpResponseHead&) { return false; },
        [](std::span<const std::uint8_t>) { return true; });
    ASSERT_FALSE(head.has_value()) << more;
    EXPECT_EQ(head.error().kind, HttpErrorKind::Body) << more;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << more;
  }
}

TEST(HttpFetch, BodyCap) {
  LoopbackServer server(respond("HTTP/1.1 200 OK", "0123456789"));
  HttpRequest request = get(server.url());
  // The cap is inclusive: exactly 10 bytes pass, while 9 fail with kind TooLarge and the generic
  // body text.
  request.max_body_bytes = 10;
  const auto at_limit = http_fetch(request);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text;
  EXPECT_EQ(body_text(*at_limit), "0123456789");
  request.max_body_bytes = 9;
  expect_error(http_fetch(request), HttpErrorKind::TooLarge, "request or response body error");
}

TEST(HttpFetch, RedirectToAnotherPortDropsCredentials) {
  LoopbackServer target(respond("HTTP/1.1 200 OK", "final"));
  // The target's different port makes it another origin.
  LoopbackServer origin(respond("HTTP/1.1 302 Found", "", "Location: " + target.url("/landed?x=1") + "\r\n"));
  HttpRequest request = get(origin.url("/start"));
  request.headers = {{"Accept", "*/*"},       {"Authorization", "Bearer secret"}, {"Cookie", "a=b"},
                     {"Cookie2", "c"},        {"Proxy-Authorization", "Basic x"}, {"WWW-Authenticate", "y"},
                     {"X-Custom", "kept"}};
  const auto r = http_fetch(request);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(body_text(*r), "final");
  EXPECT_EQ(r->effective_url, target.url("/landed?x=1"));

  const auto first = origin.requests();
  ASSERT_EQ(first.size(), 1u);
  // The first hop still carries the credentials.
  EXPECT_NE(first[0].header("Authorization"), nullptr);
  const auto second = target.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].target, "/landed?x=1");
  // Every credential-bearing header is removed on the cross-origin hop, while other headers such
  // as X-Custom and Accept are kept.
  for (const char* name : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"}) {
    EXPECT_EQ(second[0].header(name), nullptr) << name;
  }
  ASSERT_NE(second[0].header("X-Custom"), nullptr);
  EXPECT_EQ(*second[0].header("Accept"), "*/*");
}

TEST(HttpFetch, RelativeRedirectOnTheSameOriginKeepsCredentials) {
  LoopbackServer server([](const ReceivedRequest& r, LoopbackServer::Connection& c) {
    if (r.target == "/a/start") {
      // "../b/next" against "/a/start" resolves to "/b/next", on the same origin.
      c.send("HTTP/1.1 301 Moved Permanently\r\nLocation: ../b/next\r\nContent-Length: 5\r\n\r\nmoved");
    } else {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  HttpRequest request = get(server.url("/a/start"));
  request.headers = {{"Authorization", "Bearer secret"}};
  const auto r = http_fetch(request);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(body_text(*r), "ok");
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].target, "/b/next");
  // The credentials survive a redirect within the same origin.
  ASSERT_NE(received[1].header("Authorization"), nullptr);
  EXPECT_EQ(*received[1].header("Authorization"), "Bearer secret");
}

// Redirects /0 → /1 → … and answers 200 at /{last}.
LoopbackServer::Handler redirect_chain(int last) {
  return [last](const ReceivedRequest& r, LoopbackServer::Connection& c) {
    // The target is "/n"; the number after the slash picks whether to redirect to n+1 or finish.
    const int n = std::stoi(r.target.substr(1));
    if (n < last) {
      c.send("HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(n + 1) + "\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    }
  };
}

TEST(HttpFetch, FollowsTenRedirects) {
  LoopbackServer server(redirect_chain(10));
  const auto r = http_fetch(get(server.url("/0")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(body_text(*r), "done");
  // Ten redirects from /0 to /10, plus the final request: 11 requests.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpFetch, RefusesTheEleventhRedirect) {
  LoopbackServer server(redirect_chain(11));
  expect_error(http_fetch(get(server.url("/0"))), HttpErrorKind::Redirect, "error following redirect");
  // /0 through /10 are requested; the redirect answered at /10 would be the eleventh, so it is
  // refused without a request to /11.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpFetch, RefusesRedirectToAnotherScheme) {
  LoopbackServer server(respond("HTTP/1.1 302 Found", "", "Location: ftp://127.0.0.1/file\r\n"));
  expect_error(http_fetch(get(server.url())), HttpErrorKind::Redirect, "error following redirect");
}

TEST(HttpFetch, RedirectWithoutLocationIsTheResponse) {
  // A 3xx without Location is returned as the final response, with its body.
  LoopbackServer server(respond("HTTP/1.1 302 Found", "no location"));
  const auto r = http_fetch(get(server.url()));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(body_text(*r), "no location");
}

TEST(HttpFetch, MethodAfterRedirect) {
  struct Case {
    const char* status;
    const char* method;
    const char* expected;
  };
  // 301, 302 and 303 turn POST or PUT into GET, 307 and 308 keep POST, and 302 keeps DELETE.
  for (const Case& c : {Case{"301 Moved Permanently", "POST", "GET"}, Case{"302 Found", "POST", "GET"},
                        Case{"303 See Other", "PUT", "GET"}, Case{"307 Temporary Redirect", "POST", "POST"},
                        Case{"308 Permanent Redirect", "POST", "POST"}, Case{"302 Found", "DELETE", "DELETE"}}) {
    LoopbackServer server([&c](const ReceivedRequest& r, LoopbackServer::Connection& conn) {
      if (r.target == "/first") {
        conn.send(std::string("HTTP/1.1 ") + c.status + "\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
      } else {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }
    });
    HttpRequest request = get(server.url("/first"));
    request.method = c.method;
    const auto r = http_fetch(request);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, c.method);
    EXPECT_EQ(received[1].method, c.expected) << c.status << " " << c.method;
  }
}

TEST(HttpStream, HeadFirstThenChunksInOrder) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& c) {
    // Chunk sizes are hex: 0x3c is 60 and 0x28 is 40; the pauses make each chunk arrive as its own
    // callback.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: package\r\n\r\n");
    c.pause(50ms);
    c.send("3c\r\n" + std::string(60, 'a') + "\r\n");
    c.pause(100ms);
    c.send("28\r\n" + std::string(40, 'b') + "\r\n");
    c.pause(100ms);
    c.send("0\r\n\r\n");
  });
  std::vector<std::string> events;
  std::string body;
  const auto head = http_stream(
      get(server.url()),
      [&](const HttpResponseHead& h) {
        events.push_back("head " + std::to_string(h.status) + " " + *find_header(h.headers, "X-Kind"));
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        events.push_back("chunk " + std::to_string(chunk.size()));
        body.append(chunk.begin(), chunk.end());
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->status, 200);
  // The head callback comes before any chunk, and the chunks follow in their order.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 package", "chunk 60", "chunk 40"}));
  EXPECT_EQ(body, std::string(60, 'a') + std::string(40, 'b'));
}

TEST(HttpClient, BuildingFailsOnTrustAnchorsThatCannotBeRead) {
  const std::string folder = ::testing::TempDir();
  const std::string empty = folder + "/bv-empty-anchors.pem";
  { std::FILE* f = std::fopen(empty.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A missing file, an empty file and a folder all fail client building with kind Builder.
  for (const std::string& anchors : {folder + "/bv-no-such-anchors.pem", empty, folder}) {
    const auto client = build_platform_http_client({10s, anchors});
    ASSERT_FALSE(client.has_value()) << anchors;
    EXPECT_EQ(client.error().kind, HttpErrorKind::Builder);
    EXPECT_EQ(client.error().text, "builder error");
  }
  std::remove(empty.c_str());
}

TEST(HttpClient, SendsWithItsOwnTimeOut) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& c) {
    c.pause(1500ms);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  });
  // A 200 ms client timeout with no anchors file given; building is expected to succeed.
  const auto client = build_platform_http_client({200ms, ""});
  ASSERT_TRUE(client.has_value());
  HttpRequest request = get(server.url());  // its own 10 s give way to the client's
  const auto head = (*client)->stream(request, [](const HttpResponseHead&) { return true; },
                                   [](std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(head.has_value());
  // The server's 1.5 s delay outlasts the client's 200 ms, so the error comes before any head:
  // kind Request.
  EXPECT_EQ(head.error().kind, HttpErrorKind::Request);
}

TEST(HttpStream, HeadOfRedirectsIsNotReported) {
  LoopbackServer target(respond("HTTP/1.1 200 OK", "x"));
  LoopbackServer origin(respond("HTTP/1.1 307 Temporary Redirect", "redirect body",
                                "Location: " + target.url() + "\r\n"));
  std::vector<long> statuses;
  std::string body;
  const auto head = http_stream(
      get(origin.url()),
      [&](const HttpResponseHead& h) {
        statuses.push_back(h.status);
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        body.append(chunk.begin(), chunk.end());
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  // Only the final response's head is reported; the 307 head and body stay hidden.
  EXPECT_EQ(statuses, std::vector<long>{200});
  EXPECT_EQ(body, "x");
  EXPECT_EQ(head->effective_url, target.url());
}

TEST(HttpStream, CallbacksCanAbort) {
  LoopbackServer server(respond("HTTP/1.1 200 OK", "some body"));
  const auto no_head = http_stream(
      get(server.url()), [](const HttpResponseHead&) { return false; },
      [](std::span<const std::uint8_t>) {
        ADD_FAILURE() << "no chunk after an aborted head";
        return true;
      });
  // Refusing the head ends the call with kind Body, and the chunk callback is never run.
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().kind, HttpErrorKind::Body);

  const auto no_chunk = http_stream(
      get(server.url()), [](const HttpResponseHead&) { return true; },
      [](std::span<const std::uint8_t>) { return false; });
  ASSERT_FALSE(no_chunk.has_value());
  EXPECT_EQ(no_chunk.error().kind, HttpErrorKind::Body);
  // Refusing a chunk gives the same kind and the generic body error text.
  EXPECT_EQ(no_chunk.error().text, "request or response body error");
}

TEST(HttpFetch, ConcurrentRequests) {
  LoopbackServer server(respond("HTTP/1.1 200 OK", "same"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads, each with a client of its own, against one server whose backlog allows them
  // all.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto r = http_fetch(get(server.url()));
      if (r && body_text(*r) == "same") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Counts only responses with the expected body.
  EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace bv::shell
