/*
 * Runs send() against a FakeVendor that each test starts for itself, checking what goes over the
 * wire, what comes back and how failures are worded. A test registers replies with route(), builds
 * its URL from base_url(), sends, and then looks at the result and often at requests(), the
 * server's own record. Reply actions such as kStall or kDropAfterHead make the server misbehave at
 * a chosen point. That point decides the error text: a failure before the head reads "error
 * sending request", one after it "request or response body error". Upper bounds on elapsed time
 * are loose, so that a busy machine does not fail them.
 */
#include "support/http/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/vendor/fake_vendor.h"

namespace jorv::http {
namespace {

using fakes::Action;
using fakes::FakeVendor;
using fakes::Reply;
using namespace std::chrono_literals;

TEST(HttpSend, ReturnsStatusHeadersAndBodyAndSendsOnlyGivenHeaders) {
  FakeVendor vendor;
  // The body holds a NUL, so its length is given; built from the bare literal the string would end
  // after "a". The two headers differ only in the case of their names, which lets the lookup of
  // "x-TWICE" below show both that case is ignored and that the first of a repeated header wins.
  vendor.route("POST", "/echo",
               Reply{.status = 418,
                     .headers = {{"X-Twice", "first"}, {"x-twice", "second"}},
                     .body = std::string("a\0b", 3)});
  auto reply = send({.method = "POST",
                     .url = vendor.base_url() + "/echo",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"k":"v"})"});
  // The request succeeds although the status is 418: an HTTP error status is a reply, and the
  // error side is for requests that got no usable one.
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, std::string("a\0b", 3));
  EXPECT_EQ(reply->header("x-TWICE"), "first");
  EXPECT_EQ(reply->header("Missing"), std::nullopt);

  auto seen = vendor.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // nullopt means the header was absent, which differs from one sent with an empty value. The
  // caller gave just Content-Type, so a value here would have been added by the client.
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

// The descriptor flags of this process's sockets connected to `port`.
std::vector<int> flags_of_sockets_to(std::uint16_t port) {
  std::vector<int> flags;
  // Linux only, as it lists /proc/self/fd, where entry names are descriptor numbers and stoi can
  // read them. The list also holds files, pipes and the iterator's own directory handle;
  // getpeername fails on those and they are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // The port is stored in network byte order, hence ntohs. Matching the peer's port picks the
    // client's end of a connection: a server end has the client's port as its peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      // F_GETFD reads the descriptor flags, where FD_CLOEXEC lives; F_GETFL would give the file
      // status flags instead.
      flags.push_back(::fcntl(fd, F_GETFD));
    }
  }
  return flags;
}

// A program started during a request (a browser opened from the window) would otherwise hold the
// connection open after this one has ended.
TEST(HttpSend, ItsConnectionsAreClosedOnExec) {
  FakeVendor vendor;
  const std::string base = vendor.base_url();
  // The port follows the last colon, since the first one belongs to the scheme: a base ending in
  // ":8080" gives 8080.
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  std::vector<int> flags;
  // The flags are collected inside on_head because the connection is sure to be open at that
  // moment. After send() returns it may be closed, and there would be nothing to inspect.
  auto reply = send({.url = base + "/x", .on_head = [&](const Response&) {
                       flags = flags_of_sockets_to(port);
                       return BodyUse::kRead;
                     }});
  ASSERT_TRUE(reply) << reply.error();
  // Without this check an empty list would let the loop below pass without testing a single
  // socket.
  ASSERT_FALSE(flags.empty()) << "no connection to the server was open during the request";
  for (int flag : flags) EXPECT_NE(flag & FD_CLOEXEC, 0);
}

TEST(HttpSend, BodyArrivesWholeAndGetsNoContentTypeFromTheClient) {
  FakeVendor vendor;
  // One differing byte inside the 200000 makes pieces sent twice or in the wrong order visible,
  // which a uniform body of the right length would hide.
  std::string body(200000, 'x');
  body[123456] = 'y';
  ASSERT_TRUE(send({.method = "POST", .url = vendor.base_url() + "/x", .body = body}));
  EXPECT_EQ(vendor.requests().at(0).body, body);
  // libcurl labels a POST body as form data unless told otherwise, so absence has to be checked
  // rather than assumed.
  EXPECT_EQ(vendor.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST(HttpSend, EmptyHeaderValueIsSentEmpty) {
  FakeVendor vendor;
  // An empty token must not make the header vanish: the server still has to see the scheme name,
  // not nullopt.
  ASSERT_TRUE(send({.url = vendor.base_url() + "/", .headers = {{"Authorization", "Bearer "}}}));
  EXPECT_EQ(vendor.requests().at(0).header("Authorization"), "Bearer");  // trailing OWS trimmed
}

TEST(HttpSend, ForbiddenHeaderBytesSendNothing) {
  FakeVendor vendor;
  // A line feed would begin a new header line on the wire, and a NUL would cut a C string short.
  // The last value is given its length of 3 so that its NUL is kept.
  for (std::string value :
       {std::string("Bearer a\nInjected: 1"), std::string("Bearer a\r"), std::string("a\0b", 3)}) {
    auto reply = send({.url = vendor.base_url() + "/", .headers = {{"Authorization", value}}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(),
              "builder error for url (" + vendor.base_url() + "/): failed to parse header value");
    // Header values can carry credentials, so the error names the URL but must not repeat any of
    // the value.
    EXPECT_EQ(reply.error().find("Injected"), std::string::npos);
  }
  // The value is checked before anything is sent, so three attempts leave no request on the
  // server.
  EXPECT_TRUE(vendor.requests().empty());
  // Not all unusual bytes are refused: tab and bytes above 0x7F pass, here the two UTF-8 bytes of
  // an accented letter.
  EXPECT_TRUE(is_valid_header_value("tab\tand high bytes \xc3\xa9"));
}

TEST(HttpSend, TransportFailuresNameTheKindAndUrl) {
  FakeVendor vendor;
  // kDrop closes before a head is sent and kDropAfterHead after it, so the same kind of broken
  // connection must give two different error kinds below.
  vendor.route("GET", "/drop", Reply{.action = Action::kDrop});
  vendor.route("GET", "/cut", Reply{.body = "partial body", .action = Action::kDropAfterHead});
  // Copied now because the last request needs the address after the server has stopped.
  std::string base = vendor.base_url();

  struct Case {
    std::string url;
    std::string prefix;
  };
  // The last two URLs fail before any connection is made, one for its scheme and one for having no
  // host. The relative one cannot be parsed as a URL, so its text has no "for url" part.
  for (const auto& c : std::vector<Case>{
           {base + "/drop", "error sending request for url (" + base + "/drop): "},
           {base + "/cut", "request or response body error for url (" + base + "/cut): "},
           {"ftp://127.0.0.1/", "builder error for url (ftp://127.0.0.1/): "},
           {"/api/v1/loyalty", "builder error: "},
       }) {
    auto reply = send({.url = c.url});
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_TRUE(reply.error().starts_with(c.prefix)) << reply.error();
    // Each prefix ends in a colon and a space, so a text no longer than the prefix would say what
    // failed but not why.
    EXPECT_GT(reply.error().size(), c.prefix.size()) << "cause missing: " << reply.error();
  }

  // A port where nothing listens.
  vendor.stop();
  auto refused = send({.url = base + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + base + "/): "));
}

TEST(HttpSend, FailedStatusCanBeAnsweredFromItsHeadAlone) {
  FakeVendor vendor;
  // The connection breaks after the head, so a client that tries to read this body must fail. That
  // makes success below proof that the body was not read.
  vendor.route("GET", "/cut",
               Reply{.status = 401,
                     .headers = {{"X-A", "1"}},
                     .body = "{}",
                     .action = Action::kDropAfterHead});
  vendor.route("GET", "/ok", Reply{.body = "whole"});
  std::string base = vendor.base_url();

  auto failed = send({.url = base + "/cut", .read_failed_body = false});
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->status, 401);
  EXPECT_EQ(failed->header("X-A"), "1");
  // Empty rather than the "{}" of the route: what was not read is not reported in part.
  EXPECT_EQ(failed->body, "");
  // A reply within 200 to 299 is still read whole.
  EXPECT_EQ(send({.url = base + "/ok", .read_failed_body = false})->body, "whole");
  // Read by default, where the broken body shows.
  EXPECT_FALSE(send({.url = base + "/cut"}).has_value());
}

TEST(HttpSend, TimeoutBoundsTheWholeRequest) {
  FakeVendor vendor;
  vendor.route("GET", "/slow", Reply{.action = Action::kStall});
  auto start = std::chrono::steady_clock::now();
  // The server accepts the request and stays silent, so nothing but this timeout can end it.
  auto reply = send({.url = vendor.base_url() + "/slow", .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("error sending request for url (")) << reply.error();
  EXPECT_LT(took, 5s);
}

TEST(HttpSend, BodyUseIsChosenFromTheHead) {
  FakeVendor vendor;
  // 3 MiB is large enough to arrive in several pieces, which the count of pieces below depends on.
  // The odd last byte shows a wrong end.
  std::string big(3 * 1024 * 1024, 'x');
  big[big.size() - 1] = 'y';
  vendor.route("GET", "/file", Reply{.headers = {{"X-Kind", "file"}}, .body = big});
  vendor.route("GET", "/stalls",
               Reply{.status = 404, .body = "never whole", .action = Action::kStallAfterHead});
  vendor.route("GET", "/old",
               Reply{.status = 302, .headers = {{"Location", vendor.base_url() + "/file"}}});
  const std::string base = vendor.base_url();

  // Streamed: the body arrives in pieces and is not kept in the reply. The head asked is that of
  // the final reply, after the redirect.
  std::string streamed;
  int pieces = 0;
  std::vector<long> heads;
  auto reply = send({.url = base + "/old",
                     .on_head =
                         [&](const Response& head) {
                           heads.push_back(head.status);
                           EXPECT_EQ(head.header("X-Kind"), "file");
                           return BodyUse::kStream;
                         },
                     .on_body = [&](std::string_view piece) -> std::expected<void, std::string> {
                       streamed += piece;
                       ++pieces;
                       return {};
                     }});
  ASSERT_TRUE(reply) << reply.error();
  // One entry, 200: on_head was not called for the 302 before it. A decision made on that head
  // would have been about the wrong body.
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(reply->body, "");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(streamed == big);
  EXPECT_GT(pieces, 1);

  // Skipped: answered from the head while the body would never end.
  auto skipped = send({.url = base + "/stalls",
                       .on_head = [](const Response&) { return BodyUse::kSkip; },
                       .low_speed = LowSpeedLimit{1, 30s}});
  // The 404 comes back as a reply. The low speed limit is a fallback: if the body were awaited
  // after all, the request would fail after a while instead of hanging the test.
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->status, 404);
  EXPECT_EQ(skipped->body, "");

  // Read whole, as without the question.
  auto read =
      send({.url = base + "/file", .on_head = [](const Response&) { return BodyUse::kRead; }});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->body == big);

  // A failure of the receiver ends the transfer with its own text.
  auto refused = send({.url = base + "/file",
                       .on_head = [](const Response&) { return BodyUse::kStream; },
                       .on_body = [](std::string_view) -> std::expected<void, std::string> {
                         return std::unexpected("No space left on device (os error 28)");
                       }});
  ASSERT_FALSE(refused);
  // Compared whole, since the receiver's text must arrive as it is, without the error kind and URL
  // that the client's own failures carry.
  EXPECT_EQ(refused.error(), "No space left on device (os error 28)");
}

TEST(HttpSend, StalledTransfersGiveUpWithTheTimeOutText) {
  FakeVendor vendor;
  // curl averages the speed over the last seconds, head included, so a stall after the head shows
  // some seconds later than the limit's own time.
  vendor.route("GET", "/body", Reply{.body = "partial body", .action = Action::kStallAfterHead});
  vendor.route("GET", "/head", Reply{.action = Action::kStall});
  const std::string base = vendor.base_url();
  // The first entry spells out its pair type because the list's element type is deduced from it;
  // the second can then use plain braces. Both stalls have the same cause, and the kind tells
  // whether the head had arrived.
  for (const auto& [path, kind] :
       {std::pair<std::string, std::string>{"/body", "request or response body error"},
        {"/head", "error sending request"}}) {
    const auto start = std::chrono::steady_clock::now();
    auto reply =
        send({.url = base + path, .connect_timeout = 1000ms, .low_speed = LowSpeedLimit{1, 1s}});
    ASSERT_FALSE(reply) << path;
    EXPECT_TRUE(
        reply.error().starts_with(kind + " for url (" + base + path + "): Operation too slow"))
        << reply.error();
    // Leaves several seconds beyond the 1s limit for the averaging described above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(HttpSend, HttpsWorksWhenGivenTheServersAuthority) {
  // A directory of its own, so that the other TLS test, which may run at the same time, does not
  // overwrite these files.
  auto dir = std::filesystem::path(testing::TempDir()) / "http_tls";
  std::filesystem::create_directories(dir);
  auto files = fakes::write_self_signed_certificate(dir);
  // Given certificate files, the server speaks TLS and its base_url() starts with https.
  FakeVendor vendor(files);
  vendor.route("GET", "/", Reply{.status = 204});

  // A self-signed certificate is its own issuer, so the server's certificate file also serves as
  // the authority to check it against.
  auto trusted = send({.url = vendor.base_url() + "/", .ca_file = files.cert});
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->status, 204);

  // The system's authorities do not know the self-signed certificate.
  auto untrusted = send({.url = vendor.base_url() + "/"});
  ASSERT_FALSE(untrusted.has_value());
  // The handshake fails before a head arrives, which makes this a sending error. The compared text
  // stops before the port, which differs between runs.
  EXPECT_TRUE(untrusted.error().starts_with("error sending request for url (https://127.0.0.1:"));
}

TEST(HttpSend, FollowsRedirectsAndReportsTheFinalReply) {
  FakeVendor vendor;
  vendor.route("GET", "/old",
               Reply{.status = 302, .headers = {{"Location", vendor.base_url() + "/new"}}});
  vendor.route("GET", "/new", Reply{.body = "moved"});
  auto reply = send({.url = vendor.base_url() + "/old"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "moved");
}

// Servers that never answer, never end or trickle: each request ends within its limits with the
// client's text, and the body held never grows past its ceiling.
TEST(HttpSend, JsonLimitsEndSilentEndlessAndDrippingReplies) {
  FakeVendor vendor;
  vendor.route("GET", "/silent", Reply{.action = Action::kStall});
  vendor.route("GET", "/endless", Reply{.body = R"({"error":")", .action = Action::kEndless});
  // Two bytes each 100ms is about 20 bytes a second, so roughly 40 bytes have come when the 2s
  // total runs out. That is far from a size ceiling, so it is the time limit that must end this
  // one.
  vendor.route(
      "GET", "/drip",
      Reply{.body = "[1,", .action = Action::kEndless, .piece_bytes = 2, .piece_pause = 100ms});
  const std::string base = vendor.base_url();
  struct Case {
    std::string path;
    JsonLimits limits;
    std::string text;
  };
  const JsonLimits quick{.connect = 1s, .total = 2s};
  // 64 * 1024 is the 65536 named in the expected text.
  const JsonLimits small{.max_body = 64 * 1024};
  for (const Case& c : std::vector<Case>{
           {"/silent", quick,
            "error sending request for url (" + base + "/silent): Operation timed out"},
           {"/drip", quick,
            "request or response body error for url (" + base + "/drip): Operation timed out"},
           {"/endless", small,
            "request or response body error for url (" + base +
                "/endless): the body is larger than 65536 bytes"},
       }) {
    const auto start = std::chrono::steady_clock::now();
    // bounded() puts the limits on the request; send() then enforces them like settings the caller
    // had made directly.
    auto reply = send(bounded({.url = base + c.path}, c.limits));
    ASSERT_FALSE(reply) << c.path;
    EXPECT_TRUE(reply.error().starts_with(c.text)) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.path;
  }
  // A body kept in memory has a ceiling even when the caller names none.
  auto unbounded = send({.url = base + "/endless"});
  ASSERT_FALSE(unbounded);
  // This request did not go through bounded(), so the ceiling is the client's own 16 MiB.
  EXPECT_EQ(unbounded.error(), "request or response body error for url (" + base +
                                   "/endless): the body is larger than 16 MiB");
}

// A download that trickles below 1 KiB a second gives up once the window has passed.
TEST(HttpSend, ADownloadBelowOneKibASecondGivesUp) {
  FakeVendor vendor;
  // After the first 4096 bytes the server sends 50 bytes each 100ms, about 500 a second. That is
  // below the default rate of 1 KiB, which applies because the limit below sets just its time.
  vendor.route("GET", "/file",
               Reply{.body = std::string(4096, 'x'),
                     .action = Action::kEndless,
                     .piece_bytes = 50,
                     .piece_pause = 100ms});
  std::size_t received = 0;
  auto reply = send({.url = vendor.base_url() + "/file",
                     // Only a safety net: the trickle must end long before it.
                     .timeout = 30s,
                     .on_head = [](const Response&) { return BodyUse::kStream; },
                     .on_body = [&](std::string_view piece) -> std::expected<void, std::string> {
                       received += piece.size();
                       return {};
                     },
                     .low_speed = LowSpeedLimit{.time = 2s}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("request or response body error for url (" +
                                        vendor.base_url() + "/file): Operation too slow"))
      << reply.error();
  // Shows that data was arriving when the client gave up, so this was a slow transfer and not a
  // silent one.
  EXPECT_GT(received, 0u);
}

// A chunked body may run on past the Content-Length beside it; curl holds it to neither.
TEST(HttpSend, ABodyLongerThanItsAnnouncedLengthFails) {
  FakeVendor vendor;
  // Chunk sizes are hexadecimal: 14 means 20 bytes, matching the 20 letters. The zero chunk ends
  // the body.
  const std::string chunked = "14\r\n" + std::string(20, 'z') + "\r\n0\r\n\r\n";
  vendor.route("GET", "/long",
               Reply{.headers = {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}},
                     .body = chunked});
  vendor.route("GET", "/exact",
               Reply{.headers = {{"Content-Length", "20"}, {"Transfer-Encoding", "chunked"}},
                     .body = chunked});
  const std::string too_long = "request or response body error for url (" + vendor.base_url() +
                               "/long): the body is longer than the 10 bytes its head announced";
  // Both ways of taking the body are tried, as each has to apply the length check.
  for (BodyUse use : {BodyUse::kRead, BodyUse::kStream}) {
    std::string streamed;
    Request request{.on_head = [use](const Response&) { return use; },
                    .on_body = [&](std::string_view piece) -> std::expected<void, std::string> {
                      streamed += piece;
                      return {};
                    }};
    request.url = vendor.base_url() + "/long";
    auto refused = send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_long);
    // The overrun is found before the piece is handed on, so not even the first 10 bytes reach
    // on_body, which could not give them back.
    EXPECT_EQ(streamed, "");
    request.url = vendor.base_url() + "/exact";
    auto taken = send(request);
    ASSERT_TRUE(taken) << taken.error();
    // One of the two is empty: kRead fills the body and kStream fills streamed. Their sum is
    // therefore right in both modes, and bytes delivered twice would show as 40 letters.
    EXPECT_EQ(taken->body + streamed, std::string(20, 'z'));
  }
}

TEST(HttpSend, AnHttpsRequestFollowsHttpsRedirectsOnly) {
  auto dir = std::filesystem::path(testing::TempDir()) / "http_redirect_tls";
  std::filesystem::create_directories(dir);
  auto files = fakes::write_self_signed_certificate(dir);
  FakeVendor secure(files);
  FakeVendor plain;
  plain.route("GET", "/file", Reply{.body = "unverified"});
  secure.route("GET", "/file", Reply{.body = "verified"});
  secure.route("GET", "/to-http",
               Reply{.status = 302, .headers = {{"Location", plain.base_url() + "/file"}}});
  secure.route("GET", "/to-https",
               Reply{.status = 301, .headers = {{"Location", secure.base_url() + "/file"}}});

  auto refused = send({.url = secure.base_url() + "/to-http", .ca_file = files.cert});
  ASSERT_FALSE(refused);
  // The error names the address the caller asked for, not the one it was redirected to.
  EXPECT_EQ(refused.error(),
            "error following redirect for url (" + secure.base_url() +
                "/to-http): the https request was redirected to a non-https address");
  // The redirect is refused before it is followed, so the plain server sees no request at all.
  EXPECT_TRUE(plain.requests().empty());

  auto followed = send({.url = secure.base_url() + "/to-https", .ca_file = files.cert});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "verified");
}

}  // namespace
}  // namespace jorv::http
