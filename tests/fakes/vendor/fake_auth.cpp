/*
 * Answers the sign-in requests of the page from memory. The constructor puts one handler per path
 * on the vendor, and each handler works on a shared State under its mutex. A sign-in moves through
 * that state in order: sending a code fills `codes`, entering it removes the code, creates the
 * user if needed and adds a session, and later requests find the user through the session token.
 */
#include "fakes/vendor/fake_auth.h"

#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <utility>

namespace jorv::fakes {

// The functions in here do not lock: the caller must already hold `mutex`, which is not recursive,
// so taking it again inside them would hang or worse.
struct FakeAuth::State {
  struct Code {
    std::string code;
    int attempts = 0;
  };
  mutable std::mutex mutex;
  std::string good_code;
  std::map<std::string, Code> codes;            // e-mail -> pending code
  std::map<std::string, std::string> sessions;  // token -> e-mail
  std::map<std::string, nlohmann::json> users;  // e-mail -> user record

  // Creates the record on first use. Ids count up from "user-1" and stay unique because users are
  // never removed. The returned reference survives later insertions, as std::map does not move its
  // elements.
  nlohmann::json& user_for(const std::string& email) {
    auto found = users.find(email);
    if (found != users.end()) return found->second;
    nlohmann::json user = {{"id", "user-" + std::to_string(users.size() + 1)},
                           {"email", email},
                           {"name", "Ann Lee"},
                           {"image", nullptr},
                           {"customerName", ""},
                           {"emailVerified", true}};
    return users.emplace(email, std::move(user)).first->second;
  }

  // 16 random bytes become 32 hex digits; `hex` has a third place for the terminating zero.
  // Earlier sessions of the same address stay valid.
  std::string new_session(const std::string& email) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    std::string token;
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      token += hex;
    }
    sessions[token] = email;
    return token;
  }
};

namespace {

constexpr int kMaxAttempts = 3;

const std::vector<std::pair<std::string, std::string>>& cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "authorization, content-type"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
  };
  return headers;
}

Reply answer(int status, const nlohmann::json& body) {
  Reply reply{.status = status, .headers = cors_headers()};
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = body.dump();
  return reply;
}

Reply error(int status, const char* code, const char* message) {
  return answer(status, {{"code", code}, {"message", message}});
}

std::string bearer_token(const RecordedRequest& request) {
  auto header = request.header("Authorization").value_or("");
  return header.starts_with("Bearer ") ? header.substr(7) : "";
}

// With exceptions off, broken JSON gives a discarded value, which is not an object. It therefore
// ends up as an empty object, like an array or a bare number, and the handlers see missing fields.
nlohmann::json body_of(const RecordedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  return body.is_object() ? body : nlohmann::json::object();
}

std::string text_field(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

FakeAuth::FakeAuth(FakeVendor& vendor, std::string code) : state_(std::make_shared<State>()) {
  state_->good_code = std::move(code);
  auto state = state_;
  // The lambda given to the route holds its own shared_ptr to the state and keeps the lock for the
  // whole handler, so two requests cannot interleave. `vendor` is held by reference but used only
  // during construction.
  auto serve = [&vendor, state](const char* method, const char* path, auto handler) {
    std::string target = std::string("/auth") + path;
    vendor.route(method, target, {.respond = [state, handler](const RecordedRequest& request) {
                   std::lock_guard lock(state->mutex);
                   return handler(*state, request);
                 }});
    vendor.route("OPTIONS", target, {.status = 204, .headers = cors_headers()});
  };

  serve("GET", "/get-session", [](State& s, const RecordedRequest& request) {
    auto found = s.sessions.find(bearer_token(request));
    if (found == s.sessions.end()) return answer(200, nullptr);
    const auto& user = s.user_for(found->second);
    return answer(200,
                  {{"session", {{"token", found->first}, {"userId", user["id"]}}}, {"user", user}});
  });
  serve("POST", "/email-otp/send-verification-otp", [](State& s, const RecordedRequest& request) {
    auto email = text_field(body_of(request), "email");
    if (email.find('@') == std::string::npos) {
      return error(400, "INVALID_EMAIL", "Invalid email");
    }
    // Replaces a pending code and sets its attempts back to 0, so asking again gives three new
    // tries even after TOO_MANY_ATTEMPTS.
    s.codes[email] = {s.good_code, 0};
    return answer(200, {{"success", true}});
  });
  serve("POST", "/sign-in/email-otp", [](State& s, const RecordedRequest& request) {
    auto body = body_of(request);
    auto email = text_field(body, "email");
    auto entry = s.codes.find(email);
    if (entry == s.codes.end()) return error(400, "OTP_EXPIRED", "OTP expired");
    // The entry stays after the third wrong code, so that even the right code is refused from then
    // on. Wrong codes raise attempts to 1 and 2 with INVALID_OTP, and the one that makes it 3
    // already answers TOO_MANY_ATTEMPTS.
    if (entry->second.attempts >= kMaxAttempts) {
      return error(403, "TOO_MANY_ATTEMPTS", "Too many attempts");
    }
    if (text_field(body, "otp") != entry->second.code) {
      if (++entry->second.attempts >= kMaxAttempts) {
        return error(403, "TOO_MANY_ATTEMPTS", "Too many attempts");
      }
      return error(400, "INVALID_OTP", "Invalid OTP");
    }
    s.codes.erase(entry);
    const auto& user = s.user_for(email);
    return answer(200, {{"token", s.new_session(email)}, {"user", user}});
  });
  serve("POST", "/update-user", [](State& s, const RecordedRequest& request) {
    auto found = s.sessions.find(bearer_token(request));
    if (found == s.sessions.end()) return error(401, "UNAUTHORIZED", "Unauthorized");
    // Top-level fields in the body replace those of the record and the rest stay. A body that is
    // not an object changes nothing.
    s.user_for(found->second).update(body_of(request));
    return answer(200, {{"status", true}});
  });
  serve("POST", "/sign-out", [](State& s, const RecordedRequest& request) {
    // Erasing an unknown token does nothing, so signing out succeeds without a session too.
    s.sessions.erase(bearer_token(request));
    return answer(200, {{"success", true}});
  });
}

std::string FakeAuth::sign_in(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  state_->user_for(email);
  return state_->new_session(email);
}

std::optional<nlohmann::json> FakeAuth::user(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->users.find(email);
  if (found == state_->users.end()) return std::nullopt;
  // Returned as a copy, because a request may change the record as soon as the lock is released.
  return found->second;
}

bool FakeAuth::has_session(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.contains(token);
}

}  // namespace jorv::fakes
