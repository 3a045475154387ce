/*
 * Runs a small HTTP/1.1 server for tests: an acceptor thread hands each connection to its own
 * detached thread, which reads one request, looks up a route, records the request and plays the
 * scripted reply or misbehaviour. These threads and the public methods share one Impl, whose mutex
 * guards the routes, the recorded requests and the connection bookkeeping. Stopping sets a flag,
 * wakes the sleepers, joins the acceptor and then waits until the last connection thread is done.
 * A separate function makes certificate and key files that the TLS mode can load.
 */
#include "fakes/vendor/fake_vendor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace jorv::fakes {
namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The sizes are compared first because std::equal takes its length from `a` alone and would run
// past a shorter `b`. The casts matter because tolower is undefined for negative char values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Codes not listed, such as 304, get the placeholder "Status"; clients go by the number.
std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of `ssl`, where null means plain TCP. The descriptor stays with serve(), which
  // closes it.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Callers treat zero and negative results alike, as the end of the connection.
  long read(char* buffer, size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  bool write(std::string_view data) {
    // A single send may take only part of the data, so the loop goes on until nothing is left.
    // MSG_NOSIGNAL turns a vanished peer into an error on plain sockets; the TLS branch relies on
    // SIGPIPE being ignored by the constructor.
    while (!data.empty()) {
      long written = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }
  // Sends the TLS close notification, by which a client can tell a finished reply from a cut one.
  // Plain connections need nothing here.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_.get());
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// The acceptor and the connection threads hold a plain pointer to this object, so it must outlive
// them; stop() waits for them before the destructor frees it. The descriptors and ctx are set
// before the acceptor starts and are then read without the lock.
struct FakeVendor::Impl {
  int listen_fd = -1;
  // Pipe that gets the acceptor out of its endless poll: stop() writes to [1], accept_loop() polls
  // [0].
  int wake[2] = {-1, -1};
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Notified when `stopping` is set and when connection_threads falls to zero.
  std::condition_variable changed;
  bool stopping = false;
  bool stopped = false;
  // Searched from the front, so the first matching entry wins.
  std::vector<std::pair<std::pair<std::string, std::string>, Reply>> routes;
  std::vector<RecordedRequest> requests;
  std::size_t open = 0;
  // Descriptors still being served, so that stopping can shut them down and end reads and writes
  // that block.
  std::set<int> connections;
  // The threads are detached and cannot be joined; this count reaching zero takes the place of a
  // join.
  std::size_t connection_threads = 0;

  void accept_loop();
  void serve(int fd);
  std::optional<Reply> find_route(const RecordedRequest& request);
  // Waits for `delay` or until the server stops; false when it stopped.
  bool wait(std::chrono::milliseconds delay);
  void wait_until_stopped();
};

FakeVendor::FakeVendor(std::optional<TlsFiles> tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  if (tls) {
    // A peer that goes away mid-write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The TLS files are loaded before the socket exists, so a failure here leaves no descriptor
    // behind.
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->ctx ||
        SSL_CTX_use_certificate_chain_file(impl_->ctx.get(), tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx.get(), tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake vendor: cannot load the TLS certificate or key");
    }
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier run. If socket() failed,
  // this call merely fails too, and the check below reports it.
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 256) != 0 || ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    throw std::runtime_error("fake vendor: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system picks the port, and getsockname is how port_ learns the real number.
  socklen_t length = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the socket, the pipe and ctx at once.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeVendor::~FakeVendor() { stop(); }

std::string FakeVendor::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeVendor::route(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  auto key = std::make_pair(std::move(method), std::move(target));
  // A replaced route keeps its place in the list, and so its rank in find_route().
  for (auto& [existing, existing_reply] : impl_->routes) {
    if (existing == key) {
      existing_reply = std::move(reply);
      return;
    }
  }
  impl_->routes.emplace_back(std::move(key), std::move(reply));
}

std::vector<RecordedRequest> FakeVendor::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeVendor::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t FakeVendor::open_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

// A repeated call returns at once, which lets the destructor follow an explicit stop(). The
// recorded requests stay readable afterwards.
void FakeVendor::stop() {
  {
    // The flag changes under the mutex, so a thread in wait() either sees it before sleeping or
    // gets the notification.
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  char byte = 0;
  (void)!::write(impl_->wake[1], &byte, 1);
  // The acceptor is joined first so that no connection can be added while the rest are shut down.
  // The descriptors are closed last because it polls them until it ends.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->wait_until_stopped();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void FakeVendor::Impl::wait_until_stopped() {
  std::unique_lock lock(mutex);
  // Shutting a socket down wakes a thread blocked on it but keeps the descriptor number reserved;
  // serve() does the closing.
  for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  changed.wait(lock, [this] { return connection_threads == 0; });
}

void FakeVendor::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The pipe is checked before the listener, so a stop wins over a connection that is already
    // waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex);
    // A stop can arrive between poll and this point; such a connection is closed without a thread.
    if (stopping) {
      ::close(fd);
      return;
    }
    // The descriptor and the count are entered before the thread starts, and under the lock its
    // cleanup also needs, so the cleanup cannot run ahead of them.
    connections.insert(fd);
    ++connection_threads;
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

bool FakeVendor::Impl::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  // A negative delay means no time limit. The predicate is tested before sleeping too, so a call
  // made after the stop returns false immediately.
  if (delay.count() < 0) {
    changed.wait(lock, [this] { return stopping; });
  } else {
    changed.wait_for(lock, delay, [this] { return stopping; });
  }
  return !stopping;
}

// Returns a copy, so a route replaced later does not disturb a reply in progress. Takes the mutex
// itself and must be called without it.
std::optional<Reply> FakeVendor::Impl::find_route(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  for (const auto& [key, reply] : routes) {
    if (key.first != request.method) continue;
    // A route "/file?prefix=A" is compared with the whole target, while "/file" is compared with
    // the path and so also matches "/file?prefix=B". If both kinds fit a request, the one added
    // first answers.
    bool with_query = key.second.find('?') != std::string::npos;
    if (key.second == (with_query ? request.target : request.path)) return reply;
  }
  return std::nullopt;
}

void FakeVendor::Impl::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx) {
    ssl = SSL_new(ctx.get());
    if (ssl) SSL_set_fd(ssl, fd);
  }
  Connection connection(fd, ssl);
  bool counted_open = false;
  // The exchange sits in a lambda so that its early returns all lead to the cleanup below.
  auto run = [&]() {
    // The handshake runs on this thread, so a slow client does not hold up the acceptor. Without
    // the null check, a failed SSL_new would leave the connection speaking plain text.
    if (ctx && (!ssl || SSL_accept(ssl) != 1)) return;
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    // The whole buffer is searched again after each read, which finds a blank line split between
    // two reads. A head still unfinished above 1 MiB ends the connection.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long got = connection.read(buffer, sizeof buffer);
      if (got <= 0 || data.size() > (1u << 20)) return;
      data.append(buffer, static_cast<size_t>(got));
    }
    RecordedRequest request;
    // The views below point into `data`, so it must not change while the head is parsed; later
    // body bytes go straight into request.body.
    std::string_view head(data.data(), head_end);
    request.head = std::string(head);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so the
    // check below covers both.
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, first_space));
    // In "GET /file?prefix=A HTTP/1.1" the spaces are at 3 and 18, which gives a target of 18 - 3
    // - 1 = 14 characters.
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    std::size_t content_length = 0;
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      // The last header line has no CRLF, because `head` stops before the blank line; npos then
      // ends the loop.
      rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   trim(line.substr(colon + 1)));
      if (equals_ignoring_case(request.headers.back().first, "Content-Length")) {
        content_length = std::stoul(request.headers.back().second);
      }
    }
    // The reads above may already have taken in part of the body; the loop fetches what is
    // missing.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      long got = connection.read(buffer, sizeof buffer);
      if (got <= 0) return;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    // Drops bytes beyond the announced length. Without a Content-Length the recorded body is
    // empty.
    request.body.resize(std::min(request.body.size(), content_length));

    std::optional<Reply> routed = find_route(request);
    {
      // Recorded before the reply is computed or delayed, so a test can see a request that is
      // stalled or about to be dropped.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      ++open;
      counted_open = true;
    }
    Reply reply = routed ? *routed : Reply{.status = 404};
    // Runs without the mutex, so the callback may call the vendor's methods, and connections may
    // run it at the same time. A `respond` inside the returned Reply is not called.
    if (reply.respond) reply = reply.respond(request);
    if (reply.action == Action::kStall) {
      wait(std::chrono::milliseconds(-1));
      return;
    }
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;
    if (reply.action == Action::kDrop) return;

    // HTTP allows no body with these statuses, so neither the body nor an automatic length is
    // sent.
    bool no_body = reply.status < 200 || reply.status == 204 || reply.status == 304;
    bool has_length = false;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      has_length = has_length || equals_ignoring_case(name, "Content-Length");
    }
    std::string_view body = reply.body;
    // A 10-byte body is announced as 10 bytes but only 5 are sent, so the client keeps waiting. In
    // the drop case below the same body is announced as 110.
    if (reply.action == Action::kStallAfterHead) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      body = body.substr(0, body.size() / 2);
    } else if (reply.action == Action::kDropAfterHead) {
      // Promise more than is sent, so the cut shows as a broken body.
      out += "Content-Length: " + std::to_string(reply.body.size() + 100) + "\r\n";
      body = body.substr(0, body.size() / 2);
    } else if (reply.action == Action::kEndless) {
      // With no length announced, the client reads until the connection closes; the pieces are
      // sent by the loop at the end.
      body = {};
    } else if (!has_length && !no_body) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!no_body) out += body;
    // An empty body is left out because the last byte of `out` would then belong to the head.
    if (reply.before_last_byte && reply.action == Action::kReply && !no_body && !body.empty()) {
      connection.write(out.substr(0, out.size() - 1));
      reply.before_last_byte();
      out = out.substr(out.size() - 1);
    }
    connection.write(out);
    // The cut and endless replies skip the TLS close notification, so they do not look properly
    // finished.
    if (reply.action == Action::kReply) connection.finish();
    if (reply.action == Action::kStallAfterHead) wait(std::chrono::milliseconds(-1));
    if (reply.action == Action::kEndless && !reply.body.empty() && reply.piece_bytes > 0) {
      std::string looped = reply.body;
      while (looped.size() < reply.piece_bytes) looped += reply.body;
      // Any piece of the repeated body is a slice of this text.
      const std::string twice = looped + looped;
      // With body "abc" and pieces of 4, `looped` is "abcabc" and `at` runs 0, 1, 2, 0, sending
      // "abca", "bcab", "cabc". `at` stays below the body size and `looped` is at least as long as
      // both the body and a piece, so each slice fits in `twice`.
      for (std::size_t at = 0;; at = (at + reply.piece_bytes) % reply.body.size()) {
        if (!connection.write(std::string_view(twice).substr(at, reply.piece_bytes))) {
          break;
        }
        if (reply.piece_pause.count() > 0 && !wait(reply.piece_pause)) break;
        // Without a pause wait() is not called, so the stop flag has to be checked here.
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
    }
  };
  run();
  // Erasing and closing happen under one lock, so stopping can never shut down a number the system
  // has already given to another socket. The notification is sent under it too, as the Impl may be
  // destroyed once the waiter sees zero.
  std::lock_guard lock(mutex);
  if (counted_open) --open;
  connections.erase(fd);
  ::close(fd);
  if (--connection_threads == 0) changed.notify_all();
}

TlsFiles write_self_signed_certificate(const std::filesystem::path& dir) {
  auto fail = [](const char* what) {
    throw std::runtime_error(std::string("fake vendor: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("cannot make a key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) fail("cannot make a certificate");
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients check the address against the alternative names, which cover the host in base_url().
  // CA:TRUE lets a client name this same certificate as its trusted authority.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!extension) fail("cannot add a certificate extension");
    X509_add_ext(cert.get(), extension, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the certificate");

  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  auto write = [&](const std::filesystem::path& path, auto writer) {
    // The file is closed when the lambda returns, so both files are complete before their paths
    // are handed out.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), std::fclose);
    if (!file || writer(file.get()) != 1) fail("cannot write a PEM file");
  };
  write(files.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write(files.key, [&](FILE* f) {
    // No cipher is given, so the key is stored unencrypted and loads without a pass phrase.
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace jorv::fakes
