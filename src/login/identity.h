#pragma once
// The signed-in user's identity, kept in razur.json in the data directory between runs. Nothing
// is held in memory: every read goes to the disk and every write replaces the whole file.
//
// Thread safety: callable from any thread; no lock guards the file, the last writer wins.

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "shell/app_handle.h"
#include "support/json/json.h"

namespace jorv::login {

struct UserIdentity {
  std::string user_id;
  std::string email;
  // A credential: sent as bearer token, never logged.
  std::string token;
};

// What the page hands over after signing in.
struct SaveUserIdentityRequest {
  std::string userId;
  std::string email;
  std::string token;
};

// Reads razur.json afresh. Fails with the data directory's text, "razur.json not found", or the
// file-system or JSON reader's text.
std::expected<UserIdentity, std::string> read_user_identity(const shell::AppHandle& app);

// `read_user_identity`, for the page.
std::expected<UserIdentity, std::string> read_user_identity_command(const shell::AppHandle& app);

// Replaces razur.json whole with its pretty form, readable and writable by its owner only; a
// failed or interrupted save leaves the identity that was stored before.
std::expected<void, std::string> save_user_identity_command(const shell::AppHandle& app,
                                                            const SaveUserIdentityRequest& request);

// Sign-out: removes razur.json, then the catalog cache void.json; a file that is not there is
// skipped. Stops at the first removal that fails.
std::expected<void, std::string> delete_user_identity_command(const shell::AppHandle& app);

// Replaces `path` whole with `bytes`, as a file of mode 0600 from its first byte on; on failure
// the old file stays as it was.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace jorv::login

template <>
struct jorv::json::Record<jorv::login::UserIdentity> {
  static constexpr std::string_view name = "struct UserIdentity";
  static constexpr std::string_view positional = "struct UserIdentity with 3 elements";
  static constexpr auto fields = std::tuple{field("user_id", &jorv::login::UserIdentity::user_id),
                                            field("email", &jorv::login::UserIdentity::email),
                                            field("token", &jorv::login::UserIdentity::token)};
};

template <>
struct jorv::json::Record<jorv::login::SaveUserIdentityRequest> {
  static constexpr std::string_view name = "struct SaveUserIdentityRequest";
  static constexpr std::string_view positional = "struct SaveUserIdentityRequest with 3 elements";
  static constexpr auto fields =
      std::tuple{field("userId", &jorv::login::SaveUserIdentityRequest::userId),
                 field("email", &jorv::login::SaveUserIdentityRequest::email),
                 field("token", &jorv::login::SaveUserIdentityRequest::token)};
};
