#pragma once
// Keys and signatures made by the minisign command-line tool, so that the updater is checked
// against what a real release signing produces rather than only against our own signer.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/updater/minisign.h"
#include "support/fs/fs.h"

namespace jorv::shell::updater::testing {

class MinisignToolKey {
 public:
  // A new unencrypted key pair in `dir`.
  static std::expected<MinisignToolKey, std::string> make(const std::filesystem::path& dir) {
    MinisignToolKey key;
    key.dir_ = dir;
    std::filesystem::create_directories(dir);
    if (!run("minisign -G -W -p " + quoted(key.public_file()) + " -s " +
             quoted(key.secret_file()))) {
      return std::unexpected("minisign -G failed; is the minisign package installed?");
    }
    return key;
  }

  // As the updater settings hold it: Base64 of the public key file.
  std::string setting() const { return base64_encode(fs::read_bytes(public_file()).value()); }

  // Base64 of the .minisig file that `minisign -S` writes for `data` (`-l` when `legacy`).
  std::expected<std::string, std::string> signature(std::string_view data, bool legacy) const {
    auto file = dir_ / "package";
    if (!fs::write_file(file, data)) return std::unexpected("could not write the package");
    std::filesystem::remove(dir_ / "package.minisig");
    if (!run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(secret_file()) +
             " -t 'test release' -m " + quoted(file))) {
      return std::unexpected("minisign -S failed");
    }
    auto sig = fs::read_bytes(dir_ / "package.minisig");
    if (!sig) return std::unexpected(sig.error());
    return base64_encode(*sig);
  }

 private:
  std::filesystem::path public_file() const { return dir_ / "minisign.pub"; }
  std::filesystem::path secret_file() const { return dir_ / "minisign.key"; }
  static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
  }

  std::filesystem::path dir_;
};

}  // namespace jorv::shell::updater::testing
