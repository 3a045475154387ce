/*
 * Runs the installer end to end against a fake HTTP vendor and checks what it leaves on disk, on
 * standard error and in the temporary directory. A test registers a reply with `serve`, starts an
 * installation, then compares directory trees, file contents and messages, so the reply has to be
 * set before the installation that fetches it. `Installer` supplies the catalog, the token and the
 * archive builders. `FailedUpdate` adds an existing installation with snapshots that failed
 * updates must match, and `SmallDisk` moves that installation onto a tiny file system. Tests that
 * act as a second account or change file flags need root and skip without it.
 */
#include "tools/installer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/vendor/fake_vendor.h"
#include "support/archive/zip_builder.h"
#include "support/fs/leftover_names.h"
#include "tool_env.h"
#include "tools/locations.h"
#include "tools/uninstaller.h"

namespace jorv::tools {
namespace {

using fakes::Reply;
using ::jorv::testing::ZipBuilder;
using testing::slurp;
using testing::spit;
using testing::tree;

// Starts with a space because the expected text is built by plain concatenation: the trimmed
// message, its closing punctuation, then this sentence.
const std::string kSupport = " If this keeps happening, please contact support.";
// The bundle version here is what `check_tool_installed` reports for an unpacked extension.
// `zxp_version` searches for the text 2.3.0 and overwrites its five characters, so changing the
// version means changing that helper and the checks that expect 2.3.0.
const std::string kManifest =
    "<?xml version=\"1.0\"?>\n<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
    "ExtensionBundleVersion=\"2.3.0\">\n</ExtensionManifest>\n";
// Version 1.4.2 is what a check reports when a tool has just a bundle. The concurrent-installation
// test replaces these five characters with versions of the same length.
const std::string kPlist =
    "<plist>\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>1.4.2</string>\n</dict>";

// Builds the archive through a file because the builder writes to a path. Callers place that file
// directly under `root_`, not in `tmp_`, so it does not disturb the checks that the installer left
// `tmp_` empty.
std::string zip_bytes(const ZipBuilder& builder, const std::filesystem::path& scratch) {
  builder.write(scratch);
  return slurp(scratch);
}

// The disposition is passed on as given, which lets a case send a malformed or path-laden file
// name. The status defaults to success.
Reply file_reply(std::string disposition, std::string body, int status = 200) {
  return {status, {{"Content-Disposition", std::move(disposition)}}, std::move(body)};
}

// Base fixture: a catalog with two tools, a stored token and a fake vendor, plus helpers that run
// one installation and judge both of its outputs.
class Installer : public testing::ToolEnv {
 protected:
  // The catalog pairs a tool's name with its prefix. Requests use the prefix, while places on disk
  // use the name: installing ZOMEL fills the folder "Sample Tool" or "Sample Tool.plugin". The
  // token comes back in the tests as the header "Bearer tok".
  void SetUp() override {
    ToolEnv::SetUp();
    write_cache({{"Sample Tool", "ZOMEL"}, {"Solo", "SOLO"}});
    write_identity("tok");
  }
  // The route has no query, so it answers for whichever prefix is asked. The table-driven tests
  // call this again before each installation to change the answer.
  void serve(Reply reply) {
    vendor_.route("GET", "/api/v1/tools/installation-file", std::move(reply));
  }
  std::string base() const { return vendor_.base_url(); }

  // Holds an explicit entry for the CSXS folder, unlike `plugin_zip`, whose folders exist just as
  // parts of file paths. Between them the two builders cover both ways an archive can describe a
  // folder.
  std::string zxp() {
    return zip_bytes(ZipBuilder()
                         .add("CSXS/", "")
                         .add("CSXS/manifest.xml", kManifest)
                         .add("index.html", "<html></html>"),
                     root_ / "scratch.zip");
  }
  // The readme lies outside the bundle and must not be installed. `top` is the folder's name
  // inside the archive; the installed name comes from the catalog instead. The ELF literal is
  // split because a hex escape takes as many hex digits as follow, and the E would be read as one.
  std::string plugin_zip(const std::string& top = "Any Name.plugin") {
    return zip_bytes(ZipBuilder()
                         .add("readme.txt", "hi")
                         .add(top + "/Contents/Info.plist", kPlist)
                         .add(top + "/Contents/MacOS/bin",
                              "\x7f"
                              "ELF"),
                     root_ / "scratch.zip");
  }

  // Runs the command body; returns its rejection (or "" on success) and checks the stderr line.
  std::string install_failure(const std::string& prefix, std::string* line = nullptr) {
    ::testing::internal::CaptureStderr();
    auto done = install_from_server_reported(app_, prefix, base());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (line != nullptr) *line = err;
    // Success has to be silent, so a stray warning fails the calling test as well. An empty return
    // value is unambiguous: even a failure with an empty message is shown as a full stop and the
    // support sentence.
    if (done) {
      EXPECT_EQ(err, "");
      return "";
    }
    return done.error();
  }

  // Expects the failure `message` with exactly one stderr line and the support sentence.
  void expect_install_fails(const std::string& prefix, const std::string& message) {
    std::string line;
    const std::string shown = install_failure(prefix, &line);
    // The two outputs differ on purpose. For "Not purchased", standard error gets the bare message
    // after the lead, while the caller gets "Not purchased." followed by the support sentence.
    EXPECT_EQ(line, "install_from_server failed: " + message + "\n");
    EXPECT_EQ(shown, with_support_suffix(message));
  }

  // The test framework builds a new fixture for each test, so routes and recorded requests do not
  // carry over from one test to the next.
  fakes::FakeVendor vendor_;
};

TEST_F(Installer, ZxpIsUnpackedIntoTheCepFolderFoundAndUninstalled) {
  // An existing file in the tool's folder shows whether the installation replaces the folder or
  // merges into it. The exact comparison of the tree below fails if this file survives.
  spit(cep_dir("Sample Tool") / "stale.js", "old");
  serve(file_reply("attachment; filename=\"Sample.zxp\"", zxp()));
  ASSERT_EQ(install_failure("ZOMEL"), "");

  const auto sent = vendor_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/tools/installation-file?prefix=ZOMEL&os=macos");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(
      tree(cep_dir("Sample Tool")),
      (std::map<std::string, std::string>{
          {"CSXS", "<dir>"}, {"CSXS/manifest.xml", kManifest}, {"index.html", "<html></html>"}}));
  // The download and everything made beside it went with the installation's own folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  // Read from the manifest that was just unpacked, so this also shows that the check looks in the
  // place where the installer puts extensions.
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.3.0");

  ASSERT_TRUE(uninstall_tool(app_, "ZOMEL"));
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
  // Uninstalling stops at the tool's own folder. The folder that holds all extensions is shared
  // with other tools and must stay.
  EXPECT_TRUE(std::filesystem::exists(cep_dir("Sample Tool").parent_path()));
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);
}

TEST_F(Installer, ZipBundleIsCopiedIntoThePluginFolderFoundAndUninstalled) {
  spit(plugin_dir() / "Sample Tool.plugin" / "old.txt", "old");
  // Capital extension, a 404 status and a content type that only looks like JSON in capitals.
  serve({404,
         {{"Content-Type", "APPLICATION/JSON"},
          {"Content-Disposition", "attachment; filename=../../Tool.ZIP"}},
         plugin_zip()});
  // The path in the file name is dropped, leaving "Tool.ZIP", and its extension is matched without
  // regard to case. With a usable file name the 404 status does not stop the installation, and the
  // capitalised content type does not turn the body into an error reply.
  ASSERT_EQ(install_failure("ZOMEL"), "");
  // Just the bundle arrives, under the catalog's name rather than "Any Name.plugin". The archive's
  // readme and the earlier old.txt are both absent from this exact listing.
  EXPECT_EQ(tree(plugin_dir() / "Sample Tool.plugin"),
            (std::map<std::string, std::string>{{"Contents", "<dir>"},
                                                {"Contents/Info.plist", kPlist},
                                                {"Contents/MacOS", "<dir>"},
                                                {"Contents/MacOS/bin",
                                                 "\x7f"
                                                 "ELF"}}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "1.4.2");

  ASSERT_TRUE(uninstall_tool(app_, "ZOMEL"));
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Sample Tool.plugin"));
  EXPECT_TRUE(std::filesystem::is_directory(plugin_dir()));
}

TEST_F(Installer, AexIsCopiedCarriesNoVersionAndIsUninstalled) {
  serve(file_reply("filename=Solo.aex", "AEX-BYTES"));
  ASSERT_EQ(install_failure("SOLO"), "");
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "AEX-BYTES");
  // A single plug-in file has no manifest or plist to read a version from, so the check gives
  // nothing although the tool is installed. That is why the line above looks at the file itself.
  EXPECT_EQ(check_tool_installed(app_, "SOLO"), std::nullopt);
  ASSERT_TRUE(uninstall_tool(app_, "SOLO"));
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Solo.aex"));
  // A second removal finds nothing and says so. This error is the plain text, without the support
  // sentence that the reported installation adds.
  EXPECT_EQ(uninstall_tool(app_, "SOLO").error(), "No installation found for: SOLO");
}

// A single plug-in file gets the mode a file the user makes would have, whatever the mask, not
// that of the private download it is copied from.
TEST_F(Installer, SinglePluginFileTakesTheModeOfAFileTheUserMakes) {
  serve(file_reply("filename=Solo.aex", "AEX-BYTES"));
  // The masks 0, 022 and 027 must give the modes 0666, 0644 and 0640. From the second round on a
  // file already stands there, so the mode of the replaced file must not carry over either.
  for (const mode_t mask : {0, 022, 027}) {
    ::umask(mask);
    ASSERT_EQ(install_failure("SOLO"), "");
    struct stat st {};
    ASSERT_EQ(::stat((plugin_dir() / "Solo.aex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "mask " << mask;
  }
  ::umask(022);
}

TEST_F(Installer, FailureTextsCarryOneStderrLineAndTheSupportSentence) {
  // One reply with the bare message it must cause. NOPE is a prefix the catalog lacks; it is used
  // to reach the lookup failure and to show which checks come before it.
  struct Case {
    Reply reply;
    std::string message;
    std::string prefix = "ZOMEL";
  };
  // The charset parameter shows that a JSON content type is recognised with parameters attached.
  // Each case below fills in its own body.
  const Reply json_error = {200, {{"Content-Type", "application/json; charset=utf-8"}}, ""};
  auto with_body = [](Reply r, std::string body) {
    r.body = std::move(body);
    return r;
  };
  // A JSON reply is an error: a string under "error" is passed on, even an empty one, another
  // value there gives "Unknown error", and a body without that key gives "No file returned". The
  // file name is cut at a semicolon even inside quotes, so "a;b.zip" leaves "a", which has no
  // extension. A bundle must be a top-level folder ending in lower-case ".plugin". With NOPE and a
  // nested bundle the missing folder is reported, so the archive is searched before the prefix is
  // looked up.
  const std::vector<Case> cases = {
      {with_body(json_error, R"({"error":"Not purchased"})"), "Not purchased"},
      {with_body(json_error, R"({"error":""})"), ""},
      {with_body(json_error, R"({"error":null})"), "Unknown error"},
      {with_body(json_error, R"({"error":5})"), "Unknown error"},
      {with_body(json_error, R"([1])"), "No file returned"},
      {with_body(json_error, R"({"message":"x"})"), "No file returned"},
      {{200, {}, "data"}, "Server did not provide a filename for this installation file"},
      {file_reply("attachment; filename*=UTF-8''tool.zxp", "x"),
       "Server did not provide a filename for this installation file"},
      {file_reply("attachment; filename =tool.zxp", "x"),
       "Server did not provide a filename for this installation file"},
      {file_reply("filename=\"\"", "x"),
       "Server did not provide a filename for this installation file"},
      {file_reply("filename=\"dir/\"", "x"),
       "Server did not provide a filename for this installation file"},
      {file_reply("filename=..", "x"),
       "Server did not provide a filename for this installation file"},
      {file_reply("filename=\"a;b.zip\"", "x"), "Unsupported file type: ."},
      {file_reply("filename=tool", "x"), "Unsupported file type: ."},
      {file_reply("filename=tool.tar.gz", "x"), "Unsupported file type: .gz"},
      {file_reply("filename=Tool.zxp", zxp()), "Unknown extension prefix: NOPE", "NOPE"},
      {file_reply("filename=Tool.aex", "x"), "Unknown extension prefix: NOPE", "NOPE"},
      {file_reply("filename=Tool.zip", plugin_zip()), "Unknown extension prefix: NOPE", "NOPE"},
      {file_reply("filename=Tool.zip", plugin_zip("dist/Tool.plugin")),
       "No .plugin folder found in zip", "NOPE"},
      {file_reply("filename=Tool.zip", plugin_zip("Tool.PLUGIN")),
       "No .plugin folder found in zip"},
      {file_reply("filename=Tool.zip",
                  zip_bytes(ZipBuilder().add("Tool.plugin", "file"), root_ / "scratch.zip")),
       "Not a directory (os error 20)"},
      {file_reply("filename=Tool.zxp", "not a zip"), "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    SCOPED_TRACE(c.message);
    expect_install_fails(c.prefix, c.message);
    // Failures must clean up after themselves at whatever stage they happen, including those that
    // come after the download or the unpack.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  }
  // With the server gone the connection fails. That message holds the address and the client's own
  // wording, so the checks cover just its fixed start, the single newline, and the match between
  // both outputs.
  vendor_.stop();
  std::string line;
  const std::string shown = install_failure("ZOMEL", &line);
  const std::string lead = "install_from_server failed: ";
  ASSERT_TRUE(line.starts_with(lead + "error sending request for url (")) << line;
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Takes the lead and the final newline off the logged line. What remains must be the same
  // message that the caller was shown, before the support sentence was added.
  EXPECT_EQ(shown, with_support_suffix(line.substr(lead.size(), line.size() - lead.size() - 1)));
}

// A string can carry a NUL, but a C path ends at it: "..\0x" would name the parent folder and
// "Other Vendor\0x" another vendor's folder. The s suffix on the literals keeps the NUL and what
// follows it. Such catalog entries must be handled as if the prefix were unknown.
TEST_F(Installer, CatalogNamesHoldingNulTouchNothingOutsideTheTool) {
  using std::string_literals::operator""s;
  // Each name would be cut at its NUL by the file system into another place.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"..\0x"s, "DOTS"},
      {".\0"s, "DOT"},
      {"\0"s, "EMPTY"},
      {"Other Vendor\0x"s, "OTHER"},
      {"Other.plugin\0"s, "PLUG"},
      {"Solo.aex\0"s, "AEX"},
  };
  std::vector<testing::CachedTool> cache = {{"Sample Tool", "ZOMEL"}};
  for (const auto& [name, prefix] : names) cache.push_back({name, prefix});
  write_cache(cache);
  // Real content is put at the places the shortened names would lead to, so a removal or an
  // overwrite there shows up as a change in the tree.
  spit(cep_dir("Other Vendor") / "CSXS" / "manifest.xml", kManifest);
  spit(cep_dir("Sample Tool") / "CSXS" / "manifest.xml", kManifest);
  spit(plugin_dir().parent_path() / "Other Vendor" / "plugin.bin", "theirs");
  spit(plugin_dir() / "Other.plugin" / "Contents" / "Info.plist", kPlist);
  spit(plugin_dir() / "Solo.aex", "solo");
  // Covers the whole home folder rather than the expected targets, so a change at an unforeseen
  // place is caught too.
  const auto before = tree(home_);

  // One download for each kind of file, since an extension, a plug-in file and a bundle end up at
  // differently built paths and each must refuse the name.
  const std::vector<Reply> downloads = {file_reply("filename=Tool.zxp", zxp()),
                                        file_reply("filename=Tool.aex", "AEX"),
                                        file_reply("filename=Tool.zip", plugin_zip())};
  for (const auto& [name, prefix] : names) {
    SCOPED_TRACE(prefix);
    for (const auto& download : downloads) {
      serve(download);
      expect_install_fails(prefix, "Unknown extension prefix: " + prefix);
    }
    EXPECT_EQ(uninstall_tool(app_, prefix).error(), "Unknown extension prefix: " + prefix);
    EXPECT_EQ(check_tool_installed(app_, prefix), std::nullopt);
    EXPECT_EQ(tree(home_), before);
  }
}

// The tool as installed before an update; every failed update must leave exactly this.
class FailedUpdate : public Installer {
 protected:
  // `move_home` runs before the first installation so that everything lands in the final home. A
  // skip or fatal failure inside it returns from that function alone, which is why the state is
  // checked before going on.
  void SetUp() override {
    Installer::SetUp();
    move_home();
    if (IsSkipped() || HasFatalFailure()) return;
    serve(file_reply("filename=Sample.zxp", zxp_version("2.0.0")));
    ASSERT_EQ(install_failure("ZOMEL"), "");
    serve(file_reply("filename=Tool.zip", plugin_zip("Sample.plugin")));
    ASSERT_EQ(install_failure("ZOMEL"), "");
    // The tool now has both an extension and a bundle. The check answers with the extension's
    // version, 2.0.0, and not with the bundle's 1.4.2.
    ASSERT_EQ(check_tool_installed(app_, "ZOMEL"), "2.0.0");
    installed_ = tree(cep_dir("Sample Tool"));
    bundle_ = tree(plugin_dir() / "Sample Tool.plugin");
  }
  // The version goes into the manifest and into index.html, so a test can tell from the content,
  // and not just from the reported version, which archive was unpacked. The search must find
  // 2.3.0, or the replacement throws.
  std::string zxp_version(const std::string& version) {
    std::string manifest = kManifest;
    manifest.replace(manifest.find("2.3.0"), 5, version);
    return zip_bytes(ZipBuilder().add("CSXS/manifest.xml", manifest).add("index.html", version),
                     root_ / "scratch.zip");
  }
  // The old installation reads as before, and nothing half-made lies beside it.
  void expect_untouched() {
    EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.0.0");
    EXPECT_EQ(tree(cep_dir("Sample Tool")), installed_);
    EXPECT_EQ(tree(plugin_dir() / "Sample Tool.plugin"), bundle_);
    // Work in progress beside the target has a name that starts with a dot, such as a staging
    // folder, so one such entry in either folder means that a failed update left something behind.
    for (const auto& folder : {cep_dir("Sample Tool").parent_path(), plugin_dir()}) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(".")) << name;
      }
    }
  }
  // Where HOME and TMPDIR are: the test's own folder unless a fixture moves them.
  virtual void move_home() {}
  // Listings of the extension folder and the bundle, taken once after setup and compared after
  // each failed update.
  std::map<std::string, std::string> installed_, bundle_;
};

// HOME and TMPDIR on a small file system of their own, which a large unpack fills.
class SmallDisk : public FailedUpdate {
 protected:
  // Room for the old installation and one 14 MiB file, but not for two copies of it (28 MiB), and
  // far too little for the 64 MiB unpack.
  static constexpr std::size_t kDiskMiB = 24;
  void move_home() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = root_ / "small";
    std::filesystem::create_directories(disk_);
    const std::string size = "size=" + std::to_string(kDiskMiB) + "m";
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Set after the mount has succeeded, so that teardown does not try to unmount when the test
    // was skipped.
    mounted_ = true;
    // Both folders move together, so the download, the unpack and the installed copy compete for
    // the same space.
    home_ = disk_ / "home";
    tmp_ = disk_ / "tmp";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The catalog and token from the base setup were written before HOME changed, so they are
    // written again for the new home.
    write_cache({{"Sample Tool", "ZOMEL"}, {"Solo", "SOLO"}});
    write_identity("tok");
  }
  void TearDown() override {
    // A lazy unmount detaches the file system at once, even if a file on it is still open. It
    // comes before the base teardown.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    FailedUpdate::TearDown();
  }
  std::filesystem::path disk_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, NoSpaceLeavesThePreviousInstallationAndNoPartialUnpack) {
  spit(plugin_dir() / "Solo.aex", "solo-old");
  const std::string bomb(64u << 20, '\0');   // 64 MiB of zeros, a few kB packed
  const std::string large(14u << 20, '\0');  // fits once on the disk, not twice
  // The payload is compressed with zstd, so a reply of zeros stays small in transit and the disk
  // fills while unpacking, not while downloading.
  auto packed = [&](const std::string& name, const std::string& data) {
    return zip_bytes(
        ZipBuilder().add("CSXS/manifest.xml", "new").add(name, data, ZipBuilder::kZstd),
        root_ / "scratch.zip");
  };
  struct Case {
    std::string what;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"zxp bomb", file_reply("filename=Sample.zxp", packed("big.bin", bomb))},
      {"zip bomb", file_reply("filename=Tool.zip", packed("Tool.plugin/Contents/big", bomb))},
      {"bundle larger than the room left",
       file_reply("filename=Tool.zip", packed("Tool.plugin/Contents/big", large))},
      {"plug-in file larger than the room left", file_reply("filename=Solo.aex", large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.reply);
    // The last case is the single plug-in file, which belongs to SOLO; the others update ZOMEL.
    const std::string shown = install_failure(c.what == cases.back().what ? "SOLO" : "ZOMEL");
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
    expect_untouched();
    // The earlier plug-in file must survive too. Its replacement fits on the disk once, so a copy
    // that wrote straight over the old file would have destroyed it before space ran out.
    EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "solo-old");
    // Neither the download nor a partial unpack stays.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  }
}

TEST_F(FailedUpdate, LeavesThePreviousInstallationInPlace) {
  const std::string good = zxp_version("3.0.0");
  // The command-line zip makes the password-protected archive. It and the tar file are built under
  // `root_`, away from the folders being checked.
  sh(root_, "mkdir -p enc && cd enc && printf secret > a.txt && zip -q -P pw ../enc.zip a.txt");
  sh(root_, "mkdir -p tgz/CSXS && tar czf tool.tgz -C tgz CSXS");
  struct Case {
    std::string what;
    Reply reply;
    std::string message;  // empty: the reader's own text
  };
  // Uses the same valid archive that installs at the end of this test, so the failure can come
  // from nothing but the connection dropping after the head.
  Reply cut = file_reply("filename=Sample.zxp", good);
  cut.action = fakes::Action::kDropAfterHead;
  const std::vector<Case> cases = {
      {"HTML body", file_reply("filename=Sample.zxp", "<html><body>Sign in</body></html>"), ""},
      {"empty body", file_reply("filename=Sample.zxp", ""), ""},
      {"truncated archive", file_reply("filename=Sample.zxp", good.substr(0, good.size() / 2)), ""},
      {"truncated transfer", cut, ""},
      {"tar.gz as zxp", file_reply("filename=Sample.zxp", slurp(root_ / "tool.tgz")), ""},
      {"tar.gz by name", file_reply("filename=Sample.tar.gz", slurp(root_ / "tool.tgz")),
       "Unsupported file type: .gz"},
      {"encrypted", file_reply("filename=Sample.zxp", slurp(root_ / "enc.zip")), ""},
      {"refused entry",
       file_reply("filename=Sample.zxp",
                  zip_bytes(ZipBuilder().add("CSXS/manifest.xml", "new").add("../x", "x"),
                            root_ / "scratch.zip")),
       ""},
      {"bundle that is a file",
       file_reply("filename=Tool.zip",
                  zip_bytes(ZipBuilder().add("Tool.plugin", "file"), root_ / "scratch.zip")),
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.reply);
    const std::string shown = install_failure("ZOMEL");
    EXPECT_NE(shown, "");
    // Where the text comes from the archive reader or the HTTP client, the test asks just for some
    // failure and does not pin the wording. Messages of the installer itself are compared in full.
    if (!c.message.empty()) {
      EXPECT_EQ(shown, with_support_suffix(c.message));
    }
    expect_untouched();
  }
  // The same installation then updates.
  serve(file_reply("filename=Sample.zxp", good));
  // The archive that failed when cut short now goes in, so none of the failures before it left
  // anything that blocks a later update.
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "3.0.0");
  EXPECT_EQ(slurp(cep_dir("Sample Tool") / "index.html"), "3.0.0");
}

TEST_F(Installer, LinkAtThePluginFilePlaceIsReplacedNotWrittenThrough) {
  const auto victim = root_ / "victim.aex";
  spit(victim, "precious");
  std::filesystem::create_directories(plugin_dir());
  // Opening this path for writing would follow the link and overwrite the file it points to. The
  // installer has to replace the directory entry itself, leaving a regular file here and the
  // target as it was.
  std::filesystem::create_symlink(victim, plugin_dir() / "Solo.aex");
  serve(file_reply("filename=Solo.aex", "AEX-BYTES"));
  ASSERT_EQ(install_failure("SOLO"), "");
  EXPECT_FALSE(std::filesystem::is_symlink(plugin_dir() / "Solo.aex"));
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "AEX-BYTES");
  EXPECT_EQ(slurp(victim), "precious");
  // One entry means that no temporary file used for the replacement stays beside the plug-in.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(plugin_dir()), {}), 1);
}

TEST_F(Installer, StalledDownloadGivesUpAndANamelessOneIsNotRead) {
  using namespace std::chrono_literals;
  // One second for each limit keeps the test short; the stalled transfer has to run into the
  // second one.
  const InstallSettings quick{.connect_timeout = 1s, .stall_time = 1s};
  Reply stalled = file_reply("filename=Sample.zxp", zxp());
  stalled.action = fakes::Action::kStallAfterHead;
  serve(stalled);
  auto done = install_from_server(app_, "ZOMEL", base(), quick);
  ASSERT_FALSE(done);
  // The message names the full request address with prefix and system, then the client's reason
  // for giving up.
  EXPECT_TRUE(done.error().starts_with("request or response body error for url (" + base() +
                                       "/api/v1/tools/installation-file?prefix=ZOMEL&os=macos)"
                                       ": Operation too slow"))
      << done.error();
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
  // The part that arrived goes with the installation's folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));

  // Without a file name the body is never waited for: the answer comes before the stall shows.
  stalled.headers = {{"Content-Type", "application/zip"}};
  serve(stalled);
  done = install_from_server(app_, "ZOMEL", base(), quick);
  ASSERT_FALSE(done);
  // Had the body been awaited, the error would be the slow-transfer one from above, as this reply
  // stalls in the same way.
  EXPECT_EQ(done.error(), "Server did not provide a filename for this installation file");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(Installer, InstallPlacesThatCannotBeUsedFail) {
  // A plain file where the extension folder goes makes its removal fail; nothing is placed.
  spit(cep_dir("Sample Tool"), "file");
  serve(file_reply("filename=Tool.zxp", zxp()));
  expect_install_fails("ZOMEL", "Not a directory (os error 20)");
  // The obstacle is reported and left in place, not deleted to make room.
  EXPECT_EQ(slurp(cep_dir("Sample Tool")), "file");

  // With the data directory found through XDG_DATA_HOME, a missing HOME reaches the path lookup.
  ::setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
  ::unsetenv("HOME");
  expect_install_fails("ZOMEL", "environment variable not found");
}

TEST_F(Installer, ArchiveEntryLeavingItsFolderStopsTheInstallation) {
  serve(file_reply(
      "filename=Tool.zxp",
      zip_bytes(ZipBuilder().add("first.txt", "1").add("../escape.txt", "x").add("last.txt", "3"),
                root_ / "scratch.zip")));
  const std::string shown = install_failure("ZOMEL");
  // The message names the offending entry. It sits between two harmless ones, so the refusal has
  // to stop the whole archive and not just skip one file.
  EXPECT_NE(shown.find("../escape.txt"), std::string::npos) << shown;
  // Nothing of it is placed, and the staging folder is gone.
  EXPECT_TRUE(std::filesystem::is_empty(cep_dir("Sample Tool").parent_path()));
}

// Each installation works in a new folder of its own: what stands at the names the downloads once
// had in the temporary directory is neither followed, nor opened, nor removed.
TEST_F(Installer, ThingsAtTheOldDownloadNamesAreLeftAlone) {
  const auto victim = root_ / "victim.txt";
  spit(victim, "precious");
  std::filesystem::create_symlink(victim, tmp_ / "Sample.zxp");
  // Opening a FIFO normally blocks until the other end is opened, so an installer that used this
  // name would hang here instead of failing quietly.
  ASSERT_EQ(::mkfifo((tmp_ / "Tool.zip").c_str(), 0666), 0);
  const auto elsewhere = root_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere, tmp_ / "Tool.zip_extracted");
  const auto planted = tree(tmp_);

  serve(file_reply("filename=Sample.zxp", zxp()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(slurp(cep_dir("Sample Tool") / "CSXS" / "manifest.xml"), kManifest);
  serve(file_reply("filename=Tool.zip", plugin_zip()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(slurp(plugin_dir() / "Sample Tool.plugin" / "Contents" / "Info.plist"), kPlist);

  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::is_fifo(tmp_ / "Tool.zip"));
  // An exact match shows two things at once: the planted entries are still there, and the
  // installer's own work folder is gone.
  EXPECT_EQ(tree(tmp_), planted);
}

// Another local account that holds locks on whatever it may open of the tools' places and the
// temporary directory.
class OtherAccountLocks {
 public:
  // Forks a child that gives up root, locks each folder it can open, and reports the count through
  // a pipe. The parent waits for that byte, so the locks are in place when the constructor
  // returns. If the pipe or the fork fails, the count stays 0.
  explicit OtherAccountLocks(const std::vector<std::filesystem::path>& folders) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      char held = 0;
      // The order matters: after the user id is dropped the process may no longer change its
      // groups, so supplementary groups and the group id go first.
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        for (const auto& folder : folders) {
          const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
          // The descriptor is left open on purpose. A flock lock lasts as long as its open file,
          // so these locks hold until the child ends.
          if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
        }
      }
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    if (child_ > 0 && ::read(ready[0], &held, 1) == 1) held_ = held;
    ::close(ready[0]);
  }
  ~OtherAccountLocks() { release(); }
  int held() const { return held_; }
  // Killing the child closes its descriptors and with them the locks; waiting then reaps it.
  // Resetting the id makes a second call harmless, which is needed because the destructor calls
  // this again after an early release.
  void release() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int held_ = 0;
};

// Nothing waits on a lock that another account can take: with the tools' folders, the folders
// that hold them and the temporary directory locked by another account, uninstallations and
// installations end at once, and succeed.
TEST_F(Installer, LocksOfAnotherAccountMakeNothingWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  ::chmod(root_.c_str(), 0755);
  // Hands back the result without capturing standard error, since it is also run on the separate
  // thread used below.
  const auto install = [&](const std::string& prefix, Reply reply) {
    serve(std::move(reply));
    return install_from_server(app_, prefix, base());
  };
  ASSERT_TRUE(install("ZOMEL", file_reply("filename=Sample.zxp", zxp())));
  ASSERT_TRUE(install("ZOMEL", file_reply("filename=Tool.zip", plugin_zip())));
  ASSERT_TRUE(install("SOLO", file_reply("filename=Solo.aex", "AEX")));
  const auto extensions = cep_dir("Sample Tool").parent_path();
  const std::vector<std::filesystem::path> folders = {
      cep_dir("Sample Tool"), extensions, plugin_dir() / "Sample Tool.plugin", plugin_dir(), tmp_};
  OtherAccountLocks locks(folders);
  // If one of the five locks were missing, the test could pass without proving anything about that
  // folder.
  ASSERT_EQ(locks.held(), static_cast<int>(folders.size()));

  // Runs `step` on a thread of its own: whether it ended within a bound far beyond what it
  // needs. One that hangs is let go by ending the other account's locks.
  const auto ends_in_time = [&](const std::function<bool()>& step) {
    std::promise<bool> result;
    auto done = result.get_future();
    std::thread runner([&] { result.set_value(step()); });
    const bool in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!in_time) locks.release();
    runner.join();
    return in_time && done.get();
  };
  // The tool folder, then the bundle, then the single file go.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ends_in_time([&] { return uninstall_tool(app_, "ZOMEL").has_value(); }));
  }
  EXPECT_TRUE(ends_in_time([&] { return uninstall_tool(app_, "SOLO").has_value(); }));
  // With these folders removed, their locks no longer stand in the way of anything. The extensions
  // folder, the plug-in folder and the temporary directory remain locked for the installations
  // that follow.
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool")));
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Sample Tool.plugin"));
  EXPECT_FALSE(std::filesystem::exists(plugin_dir() / "Solo.aex"));

  // Installed again into the folders still held.
  EXPECT_TRUE(ends_in_time(
      [&] { return install("ZOMEL", file_reply("filename=Sample.zxp", zxp())).has_value(); }));
  EXPECT_TRUE(ends_in_time(
      [&] { return install("ZOMEL", file_reply("filename=Tool.zip", plugin_zip())).has_value(); }));
  EXPECT_TRUE(ends_in_time(
      [&] { return install("SOLO", file_reply("filename=Solo.aex", "AEX")).has_value(); }));
  EXPECT_EQ(slurp(cep_dir("Sample Tool") / "CSXS" / "manifest.xml"), kManifest);
  EXPECT_EQ(slurp(plugin_dir() / "Sample Tool.plugin" / "Contents" / "Info.plist"), kPlist);
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "AEX");
}

// Another local account prepares the names in a shared temporary directory first, as /tmp is.
TEST_F(Installer, AnotherAccountsFilesAtTheOldDownloadNamesChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  ::chmod(root_.c_str(), 0755);
  ::chmod(tmp_.c_str(), 01777);
  constexpr uid_t kOther = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each step feeds `ok`, which becomes the child's exit code, so a step that fails is seen by
    // the parent. The child leaves through `_exit` and so does not run the test framework's own
    // shutdown.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kOther) == 0 && ::setuid(kOther) == 0;
    ::umask(0);
    auto plant = [&](const std::filesystem::path& path, const char* data) {
      // Exclusive creation guarantees that the file is new and belongs to the second account, as
      // the owner check at the end requires.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      ok = ok && fd >= 0 && ::write(fd, data, std::strlen(data)) > 0;
      if (fd >= 0) ::close(fd);
    };
    plant(tmp_ / "Sample.zxp", "theirs");
    ok = ok && ::mkdir((tmp_ / "Sample.zxp_extracted").c_str(), 0777) == 0;
    ok = ok && ::mkdir((tmp_ / "Tool.zip_extracted").c_str(), 0777) == 0;
    plant(tmp_ / "Tool.zip_extracted" / "theirs.txt", "theirs");
    ok = ok && ::mkfifo((tmp_ / "Tool.zip").c_str(), 0666) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other account could not plant";
  const auto planted = tree(tmp_);

  serve(file_reply("filename=Sample.zxp", zxp()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(
      tree(cep_dir("Sample Tool")),
      (std::map<std::string, std::string>{
          {"CSXS", "<dir>"}, {"CSXS/manifest.xml", kManifest}, {"index.html", "<html></html>"}}));
  serve(file_reply("filename=Tool.zip", plugin_zip()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(slurp(plugin_dir() / "Sample Tool.plugin" / "Contents" / "Info.plist"), kPlist);

  EXPECT_EQ(tree(tmp_), planted);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "Sample.zxp").c_str(), &st), 0);
  // The owner is compared as well as the content: a file deleted and created again by the
  // installer would belong to root.
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_TRUE(std::filesystem::is_fifo(tmp_ / "Tool.zip"));
}

// In a temporary directory that every account may write to and that lacks the sticky bit, another
// account renames the installation's work folder while the body arrives and puts a folder of its
// own, with its own archive and unpacked folder, at the same name: nothing of it is installed.
TEST_F(Installer, AnotherAccountSwappingTheWorkFolderMidDownloadRedirectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  ::chmod(root_.c_str(), 0755);
  ::chmod(tmp_.c_str(), 0777);
  constexpr uid_t kOther = 65534;
  // A valid archive with the expected manifest and one extra file. If it were used, the
  // installation would succeed, and evil.js is what gives it away.
  const std::string evil_zxp = zip_bytes(
      ZipBuilder().add("CSXS/manifest.xml", kManifest).add("evil.js", "evil"), root_ / "evil.zip");
  const std::string evil_zip = zip_bytes(ZipBuilder()
                                             .add("Evil.plugin/Contents/Info.plist", kPlist)
                                             .add("Evil.plugin/evil.js", "evil"),
                                         root_ / "evil.zip");
  struct Case {
    std::string file_name;
    std::string body;
    std::string evil;
  };
  const std::vector<Case> cases = {{"Sample.zxp", zxp(), evil_zxp},
                                   {"Tool.zip", plugin_zip(), evil_zip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    bool swapped = false;
    Reply held = file_reply("filename=" + c.file_name, c.body);
    // Runs on the vendor's side when all but one byte of the body is out, so the work folder
    // exists and the installer still has to finish the download and read the archive.
    held.before_last_byte = [&] {
      std::string work;
      // The work folder's name is not known in advance, so it is found by its prefix. If there is
      // none, `work` stays empty and the child reports failure.
      for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
        if (e.path().filename().string().starts_with("jorv-install-")) work = e.path();
      }
      const std::string moved = (tmp_ / ("moved-" + c.file_name)).string();
      const std::string archive = work + "/" + c.file_name;
      const std::string unpacked = archive + "_extracted";
      const pid_t child = ::fork();
      if (child == 0) {
        bool ok = !work.empty() && ::setgroups(0, nullptr) == 0 && ::setgid(kOther) == 0 &&
                  ::setuid(kOther) == 0;
        // A directory without the sticky bit lets anyone with write access rename what others own.
        // The original folder moves aside, and a lookalike with the same archive name and unpack
        // folder takes its name.
        ok = ok && ::rename(work.c_str(), moved.c_str()) == 0;
        ok = ok && ::mkdir(work.c_str(), 0777) == 0 && ::mkdir(unpacked.c_str(), 0777) == 0;
        const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ok = ok && fd >= 0 && ::write(fd, c.evil.data(), c.evil.size()) == ssize_t(c.evil.size());
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      swapped =
          ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    serve(held);
    const std::string shown = install_failure("ZOMEL");
    // Without a completed swap the installation would succeed in the ordinary way and the test
    // would say nothing.
    ASSERT_TRUE(swapped) << "the other account could not swap the work folder";
    EXPECT_EQ(shown, "");
    // Searches the whole home folder, as the extension and the bundle go to different places.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
      EXPECT_NE(e.path().filename(), "evil.js") << e.path();
    }
  }
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.3.0");
  EXPECT_EQ(slurp(plugin_dir() / "Sample Tool.plugin" / "Contents" / "MacOS" / "bin"),
            "\x7f"
            "ELF");
}

// Two installations whose downloads share a file name, the first still downloading while the
// second runs whole: each installs its own bytes.
TEST_F(Installer, InstallsAtOnceWithOneFileNameEachInstallTheirOwnBytes) {
  auto bundle = [&](const std::string& version) {
    std::string plist = kPlist;
    plist.replace(plist.find("1.4.2"), 5, version);
    return zip_bytes(ZipBuilder().add("Tool.plugin/Contents/Info.plist", plist),
                     root_ / "scratch.zip");
  };
  const std::string first = bundle("1.0.1");
  const std::string second = bundle("2.0.2");
  // Equal sizes mean that a mix-up between the two downloads cannot show through the length; just
  // the versions inside tell them apart.
  ASSERT_EQ(first.size(), second.size());

  std::mutex mutex;
  std::condition_variable changed;
  bool second_done = false;
  Reply held = file_reply("filename=bundle.zip", first);
  // Holds back the last byte of the first download until the second installation has finished. The
  // 20 second bound lets the test end even if that never happens.
  held.before_last_byte = [&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return second_done; });
  };
  // These routes include the query, so the two prefixes receive different archives although both
  // downloads are called bundle.zip.
  vendor_.route("GET", "/api/v1/tools/installation-file?prefix=ZOMEL&os=macos", held);
  vendor_.route("GET", "/api/v1/tools/installation-file?prefix=SOLO&os=macos",
                file_reply("filename=bundle.zip", second));

  // Written by the thread and read after the join, so it needs no lock.
  std::expected<void, std::string> first_done;
  std::thread installing([&] { first_done = install_from_server(app_, "ZOMEL", base()); });
  // The first download is written up to its last byte before the second starts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto first_written = [&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_)) {
      // All but the last byte on disk means that the first installation has reached its pause. For
      // a body of 500 bytes this looks for a file of 499.
      if (e.is_regular_file() && e.file_size() + 1 == first.size()) return true;
    }
    return false;
  };
  while (!first_written() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto second_result = install_from_server(app_, "SOLO", base());
  {
    // The flag changes under the mutex that the waiting side holds while testing it, so the
    // wake-up cannot slip in between its test and its wait.
    std::lock_guard lock(mutex);
    second_done = true;
  }
  changed.notify_all();
  installing.join();

  ASSERT_TRUE(second_result) << second_result.error();
  ASSERT_TRUE(first_done) << first_done.error();
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "1.0.1");
  EXPECT_EQ(check_tool_installed(app_, "SOLO"), "2.0.2");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// An update of a 600-level extension under a low descriptor limit: the new copy goes in, the old
// one goes away, and the installation reports success.
TEST_F(Installer, DeepToolsUpdateAndUninstallWithFewDescriptors) {
  // Produces "d/d/d/..." with 600 levels and a trailing slash, ready to have a file name appended.
  std::string deep;
  for (int level = 0; level < 600; ++level) deep += "d/";
  auto zxp_of = [&](const std::string& text) {
    return zip_bytes(ZipBuilder().add("CSXS/manifest.xml", kManifest).add(deep + "f.txt", text),
                     root_ / "scratch.zip");
  };
  auto bundle_of = [&](const std::string& text) {
    return zip_bytes(ZipBuilder().add("Tool.plugin/" + deep + "f.txt", text),
                     root_ / "scratch.zip");
  };
  serve(file_reply("filename=Sample.zxp", zxp_of("old")));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  ::rlimit old_limit{};
  ::getrlimit(RLIMIT_NOFILE, &old_limit);
  ::rlimit low = old_limit;
  // 256 descriptors for 600 levels: code that kept one folder open per level on the way down would
  // run out. The first copy was installed under the normal limit.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  serve(file_reply("filename=Sample.zxp", zxp_of("new")));
  // Results are stored and judged after the old limit is back, so a failing check cannot leave the
  // rest of the test program with few descriptors.
  const std::string updated = install_failure("ZOMEL");
  serve(file_reply("filename=Tool.zip", bundle_of("bundle")));
  const std::string bundled = install_failure("SOLO");
  const auto removed = uninstall_tool(app_, "ZOMEL");
  ::setrlimit(RLIMIT_NOFILE, &old_limit);

  EXPECT_EQ(updated, "");
  EXPECT_EQ(bundled, "");
  EXPECT_EQ(slurp(plugin_dir() / "Solo.plugin" / deep / "f.txt"), "bundle");
  ASSERT_TRUE(removed) << removed.error();
  // Neither copy of the extension, nor anything set aside, is left.
  EXPECT_TRUE(std::filesystem::is_empty(cep_dir("Sample Tool").parent_path()));
}

// A process killed while it unpacks leaves its staging folder; a crash between the two renames of
// a swap (where the system has no exchange) leaves the place empty and the old copy set aside.
TEST_F(Installer, LeftoversOfACrashAreDealtWithAtTheNextInstallation) {
  const auto extensions = cep_dir("Sample Tool").parent_path();
  // The 4 MiB of zeros pack to far less than the child's 1 MiB limit on file size. The download
  // therefore passes, and the limit is hit while big.bin is being unpacked.
  serve(file_reply("filename=Sample.zxp",
                   zip_bytes(ZipBuilder()
                                 .add("CSXS/manifest.xml", kManifest)
                                 .add("big.bin", std::string(4u << 20, '\0'), ZipBuilder::kZstd),
                             root_ / "scratch.zip")));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past this size kills the process on the spot, in the middle of the unpack.
    const ::rlimit small{1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // A child that hangs instead ends too, and fails the test.
    ::alarm(60);
    (void)install_from_server(app_, "ZOMEL", base());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Insists on that very signal. A child that finished, failed normally or was ended by the alarm
  // did not crash in the middle of the unpack.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(extensions)) {
      out.push_back(e.path().filename());
    }
    return out;
  };
  const auto left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".jorv-staging-")) << left[0];

  serve(file_reply("filename=Sample.zxp", zxp()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  // The listing must hold the tool alone, so this installation also cleared away the staging
  // folder of the dead process.
  EXPECT_EQ(names(), std::vector<std::string>{"Sample Tool"});
  EXPECT_EQ(slurp(cep_dir("Sample Tool") / "index.html"), "<html></html>");

  // The old copy set aside beside its swap's staging folder (names as the swap makes them), the
  // place empty: uninstalling finds the tool and removes it whole.
  using fs::detail::kAsideKind;
  using fs::detail::kStagingKind;
  // Builds the names with the helpers from the leftover-names header and derives the aside name
  // from the staging name, so that the two are recognised as halves of one swap.
  const std::string staging = fs::detail::leftover_name(kStagingKind, "Sample Tool");
  const std::string aside = *fs::detail::partner_name(staging, kStagingKind, kAsideKind);
  // Recreates by hand the state between the two renames: the old copy set aside, the new one still
  // in staging, and nothing at the tool's own place.
  std::filesystem::rename(cep_dir("Sample Tool"), extensions / aside);
  spit(extensions / staging / "new.txt", "new");
  ASSERT_TRUE(uninstall_tool(app_, "ZOMEL"));
  EXPECT_TRUE(std::filesystem::is_empty(extensions));
  // The next installation puts it back before it replaces it.
  spit(extensions / aside / "old.txt", "old");
  spit(extensions / staging / "new.txt", "new");
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"Sample Tool"});
  // The old file is gone because the restored copy was then replaced as a whole, and not merged
  // with the new one.
  EXPECT_FALSE(std::filesystem::exists(cep_dir("Sample Tool") / "old.txt"));
}

// Once the new copy is in place the installation has succeeded: an old copy that cannot be
// removed is reported on standard error, and the next installation removes it.
// An old copy with a file that no removal takes: the update is refused before anything changes,
// naming the file, and goes ahead once the file may go.
TEST_F(Installer, AnOldCopyThatCannotBeRemovedIsRefusedBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file immutable needs root";
  serve(file_reply("filename=Sample.zxp", zxp()));
  ASSERT_EQ(install_failure("ZOMEL"), "");
  const auto locked = cep_dir("Sample Tool") / "index.html";
  // The open descriptor is used to set the flag and later to clear it, so clearing does not depend
  // on the path still leading to this file.
  const int held = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  int flags = 0;
  if (::ioctl(held, FS_IOC_GETFLAGS, &flags) != 0 ||
      ::ioctl(held, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) != 0) {
    ::close(held);
    GTEST_SKIP() << "this file system has no immutable files";
  }
  const auto before = tree(cep_dir("Sample Tool"));

  serve(file_reply("filename=Sample.zxp",
                   zip_bytes(ZipBuilder().add("CSXS/manifest.xml", kManifest).add("new.txt", "new"),
                             root_ / "scratch.zip")));
  ::testing::internal::CaptureStderr();
  // Called directly and not through `install_failure`, so that the flag can be cleared before any
  // check may end the test.
  const auto done = install_from_server_reported(app_, "ZOMEL", base());
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Must be undone whatever the result, since an immutable file cannot be deleted and would block
  // both the retry below and the cleanup of the test's folder.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(held, FS_IOC_SETFLAGS, &flags);
  ::close(held);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find(locked.string()), std::string::npos) << done.error();
  EXPECT_TRUE(line.starts_with("install_from_server failed: ")) << line;
  EXPECT_EQ(tree(cep_dir("Sample Tool")), before);
  // A single entry means the refusal left neither a staging folder nor a set-aside copy next to
  // the tool.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(cep_dir("Sample Tool").parent_path()), {}),
      1);

  // The same reply is still being served, so the one thing that differs from the refused attempt
  // is the cleared flag.
  ASSERT_EQ(install_failure("ZOMEL"), "");
  EXPECT_EQ(slurp(cep_dir("Sample Tool") / "new.txt"), "new");
}

TEST_F(Installer, CopyDirAllCopiesModesAndRefusesLinks) {
  const auto src = root_ / "src";
  spit(src / "a" / "run", "#!");
  ::chmod((src / "a" / "run").c_str(), 0750);
  spit(src / "b.txt", "b");
  // The target's parent does not exist yet, so the copy has to create the missing levels above it
  // as well.
  ASSERT_TRUE(copy_dir_all(src, root_ / "dst" / "deep"));
  EXPECT_EQ(tree(root_ / "dst" / "deep"), tree(src));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "dst" / "deep" / "a" / "run").c_str(), &st), 0);
  // Unlike a downloaded plug-in file, a copied file keeps its source's permission bits: 0750 stays
  // 0750, including the execute bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  std::filesystem::create_symlink(root_ / "victim", src / "link");
  spit(root_ / "victim", "secret");
  // A link ends the copy with an error; it is neither followed nor recreated. Following it would
  // have placed the contents of a file outside the source folder into the copy.
  EXPECT_EQ(copy_dir_all(src, root_ / "dst2").error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(root_ / "dst2" / "link"));
  EXPECT_EQ(copy_dir_all(src / "b.txt", root_ / "dst3").error(), "Not a directory (os error 20)");
}

TEST_F(Installer, InstallAexReplacesAnExistingFile) {
  spit(root_ / "new.aex", "new");
  ::chmod((root_ / "new.aex").c_str(), 0700);
  spit(plugin_dir() / "Solo.aex", "old");
  ASSERT_TRUE(install_aex(root_ / "new.aex", plugin_dir() / "Solo.aex"));
  EXPECT_EQ(slurp(plugin_dir() / "Solo.aex"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((plugin_dir() / "Solo.aex").c_str(), &st), 0);
  // At this level the source's mode is kept, here 0700. The mode that follows the user's mask,
  // tested further up, applies to the full installation from a download.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(install_aex(root_ / "missing.aex", plugin_dir() / "x.aex").error(),
            "No such file or directory (os error 2)");
}

TEST(WithSupportSuffix, TrimsAndEndsTheSentence) {
  // Trailing white space goes first, including the wide Unicode space, then a full stop is added
  // unless the text already ends in one, or in an exclamation or question mark. "Done!" with a
  // newline becomes "Done!", while empty or blank text becomes a lone full stop.
  const std::pair<std::string, std::string> cases[] = {
      {"No file returned", "No file returned."},
      {"Done!\n", "Done!"},
      {"Really?", "Really?"},
      {"Stop.", "Stop."},
      {"", "."},
      {" \t\n", "."},
      {"x (os error 2)", "x (os error 2)."},
      {"wide\xe3\x80\x80", "wide."},  // U+3000 IDEOGRAPHIC SPACE
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(with_support_suffix(in), out + kSupport) << in;
  }
}

TEST(FileNameFromReply, TakesTheLastComponentOfTheFirstFilenamePiece) {
  // The header is split at semicolons, even inside quotes, and the first piece that starts with
  // exactly "filename=" counts. Repeated prefixes, quotes and folders are then removed, so
  // "../../x.zip" gives "x.zip". The starred form, a space before the equals sign, capitals, a
  // non-ASCII name, and a result that is empty or a lone dot all give no name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"tool.zxp\"", "tool.zxp"},
      {"attachment;  filename=tool.ZXP  ", "tool.ZXP"},
      {"filename=filename=\"x.zip\"", "x.zip"},
      {"attachment; filename=\"a;b.zip\"", "a"},
      {"attachment; filename=../../x.zip", "x.zip"},
      {"inline; name=x; filename=one.zip; filename=two.zip", "one.zip"},
      {"attachment; filename*=UTF-8''x.zip", std::nullopt},
      {"attachment; filename =x.zip", std::nullopt},
      {"attachment; FILENAME=x.zip", std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=dir/", std::nullopt},
      {"attachment; filename=.", std::nullopt},
      {"attachment; filename=\"t\xc3\xa9.zip\"", std::nullopt},
  };
  for (const auto& [header, name] : cases) {
    http::Response reply;
    // The header name is in lower case here, while the replies served above spell it with
    // capitals; both spellings have to be found.
    reply.headers.push_back({"content-disposition", header});
    EXPECT_EQ(file_name_from_reply(reply), name) << header;
  }
  EXPECT_EQ(file_name_from_reply(http::Response{}), std::nullopt);
}

TEST(FileExtension, FollowsTheLastDotUnlessItComesFirst) {
  // No extension and an empty one are different results: "zip" and ".zip" have none, while "a."
  // has an empty one. In ".a.zip" the last dot is not the first character, so it counts. Letter
  // case is kept, which leaves it to the caller to treat ZIP like zip.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a.b.zip", "zip"}, {".zip", std::nullopt}, {"zip", std::nullopt},
      {"a.", ""},         {".a.zip", "zip"},      {"Tool.ZIP", "ZIP"},
  };
  for (const auto& [name, ext] : cases) {
    const auto got = file_extension(name);
    // Turns the result into an optional string so that it can be compared with the expected value,
    // keeping absent apart from empty.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, ext) << name;
  }
}

}  // namespace
}  // namespace jorv::tools
