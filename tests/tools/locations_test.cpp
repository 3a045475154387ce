/*
 * Checks where a tool's extension folder and plug-in bundle lie under HOME, and how an installed
 * version is found there. The version tests share one path: write_cache ties a tool name to a
 * code, check_tool_installed turns the code back into the name, and the name leads to the
 * extension's manifest or, when there is no extension folder, to the bundle's property list.
 * Whatever goes wrong on that path comes out as an empty optional, while the path functions return
 * an error text. The fixture helpers put the files in place, so a test must write its cache before
 * it expects a version.
 */
#include "tools/locations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_env.h"

namespace jorv::tools {
namespace {

using testing::spit;

class Locations : public testing::ToolEnv {
 protected:
  // Writing the manifest also brings the extension folder into being, and from then on that folder
  // decides the answer for this tool.
  void install_manifest(const std::string& name, const std::string& manifest) {
    spit(cep_dir(name) / "CSXS" / "manifest.xml", manifest);
  }
  void install_plist(const std::string& name, const std::string& plist) {
    spit(plugin_dir() / (name + ".plugin") / "Contents" / "Info.plist", plist);
  }
};

// A trailing slash in HOME does not double the separator. An empty HOME counts as set and gives a
// relative path.
TEST_F(Locations, PathsFollowHome) {
  struct Case {
    const char* home;
    const char* cep;
    const char* plugin;
  };
  const Case cases[] = {
      {"/Users/ann", "/Users/ann/Library/Application Support/Adobe/CEP/extensions/Tool",
       "/Users/ann/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Jorv Studio/"
       "Tool.plugin"},
      {"/Users/ann/", "/Users/ann/Library/Application Support/Adobe/CEP/extensions/Tool",
       "/Users/ann/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Jorv Studio/"
       "Tool.plugin"},
      {"", "Library/Application Support/Adobe/CEP/extensions/Tool",
       "Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Jorv Studio/Tool.plugin"},
  };
  // HOME changes between rounds within one process, so the functions must read it on each call; a
  // remembered value would fail the third case.
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(get_cep_extension_path("Tool").value(), c.cep);
    EXPECT_EQ(get_plugin_install_path("Tool.plugin").value(), c.plugin);
  }
}

TEST_F(Locations, HomeLookupFailures) {
  ::unsetenv("HOME");
  // Unset differs from empty: here the lookup fails, where PathsFollowHome gets a relative path.
  EXPECT_EQ(get_cep_extension_path("Tool").error(), "environment variable not found");
  EXPECT_EQ(get_plugin_install_path("Tool").error(), "environment variable not found");
  ::setenv("HOME",
           "/Users/\xff"
           "ann",
           1);
  // The stray byte is shown escaped in the message. The literal above is split after \xff because
  // a hex escape would otherwise swallow the "a" of "ann" as another digit.
  EXPECT_EQ(get_cep_extension_path("Tool").error(),
            "environment variable was not valid unicode: \"/Users/\\xffann\"");
}

TEST(ParseManifestBundleVersion, ReadsTheFirstLineThatNamesTheKey) {
  struct Case {
    std::string manifest;
    std::optional<std::string> version;
  };
  // The line is chosen by the bare key, and the value is then looked for behind the key, an equals
  // sign and a double quote. So single quotes give nothing, an empty value is still a version, and
  // a value without a closing quote runs to the end of the text.
  const Case cases[] = {
      {"<E ExtensionBundleId=\"x\" ExtensionBundleVersion=\"2.3.0\">", "2.3.0"},
      {"<E\r\n ExtensionBundleVersion=\"2.3.0\"\r\n>", "2.3.0"},
      {"ExtensionBundleVersion=\"\"", ""},
      {"ExtensionBundleVersion='2.3.0'", std::nullopt},
      {"<E ExtensionBundleId=\"x\">", std::nullopt},
      // Only the first line counts, even when a later one would answer.
      {"<!-- ExtensionBundleVersion= -->\nExtensionBundleVersion=\"1.0\"", std::nullopt},
      // The value ends at the next marker when no quote comes first.
      {"ExtensionBundleVersion=\" 1.0 ExtensionBundleVersion=\"2", " 1.0 "},
      {"ExtensionBundleVersion=\"1.0", "1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_manifest_bundle_version(c.manifest), c.version) << c.manifest;
  }
}

TEST_F(Locations, CepManifestDecidesWhenTheExtensionFolderExists) {
  write_cache({{"Sample Tool", "ZOMEL"}});
  const std::string good =
      "<?xml version=\"1.0\"?>\n<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
      "ExtensionBundleVersion=\"2.3.0\">\n</ExtensionManifest>\n";
  // A decoy: if the check fell through to the bundle, the cases below would answer 9.9 instead of
  // nothing.
  install_plist("Sample Tool", "<key>CFBundleShortVersionString</key>\n<string>9.9</string>\n");
  install_manifest("Sample Tool", good);
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.3.0");

  struct Case {
    const char* what;
    std::string manifest;
  };
  // The id must equal expected_bundle_id of the cached name exactly, here
  // co.jorvstudio.sample-tool, and it is taken from the first line that names it. In the last case
  // one bad byte after otherwise good content spoils the whole file.
  const Case nulls[] = {
      {"other letter case",
       "ExtensionBundleId=\"co.jorvstudio.Sample-Tool\" "
       "ExtensionBundleVersion=\"2.3.0\""},
      {"space kept",
       "ExtensionBundleId=\"co.jorvstudio.sample tool\" "
       "ExtensionBundleVersion=\"2.3.0\""},
      {"earlier line names another id",
       "<!-- ExtensionBundleId=\"other\" -->\nExtensionBundleId=\"co.jorvstudio.sample-tool\" "
       "ExtensionBundleVersion=\"2.3.0\""},
      {"no version", "ExtensionBundleId=\"co.jorvstudio.sample-tool\""},
      {"not UTF-8",
       "ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
       "ExtensionBundleVersion=\"2.3.0\" \xff"},
  };
  for (const auto& c : nulls) {
    install_manifest("Sample Tool", c.manifest);
    // The bundle's answer is never used while the extension folder exists.
    EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt) << c.what;
  }
  // Just the manifest goes; its folders stay, so the 9.9 of the bundle must still not show.
  std::filesystem::remove(cep_dir("Sample Tool") / "CSXS" / "manifest.xml");
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);
}

TEST_F(Locations, BundlePropertyListGivesTheVersion) {
  write_cache({{"Sample Tool", "ZOMEL"}});
  const std::string key = "<dict>\n<key>CFBundleShortVersionString</key>\n";
  struct Case {
    std::string plist;
    std::optional<std::string> version;
  };
  // The value has to stand on the line after the key, with both tags present. Text between the
  // tags is kept as it is, spaces included, and an empty string is a version too, distinct from
  // none.
  const Case cases[] = {
      {key + "  <string>1.4.2</string>\r\n</dict>", "1.4.2"},
      {key + "<string> 1.4.2 </string>", " 1.4.2 "},
      {key + "<string></string>", ""},
      {"<key>CFBundleShortVersionString</key><string>1.4.2</string>\n", std::nullopt},
      {key, std::nullopt},
      {key + "<string>1.4.2", std::nullopt},
      {key + "<string>1.4.2</string>\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    install_plist("Sample Tool", c.plist);
    EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), c.version) << c.plist;
  }
}

TEST_F(Locations, NothingKnownGivesNoVersion) {
  install_plist("Sample Tool", "<key>CFBundleShortVersionString</key>\n<string>1</string>\n");
  // No cache at all, then a cache without the code, then a name unusable as a path component.
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);
  // The second entry holds the wanted code under a name that would climb out of the tools' folder.
  write_cache({{"Sample Tool", "QUVAD"}, {"..", "ZOMEL"}});
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);
  EXPECT_EQ(check_tool_installed(app_, "quvad"), std::nullopt);
  // The control: the same property list does answer for its exact code, so the empty results above
  // come from the lookup.
  EXPECT_EQ(check_tool_installed(app_, "QUVAD"), "1");
  // A single plug-in file is not looked for; a plain file named like the bundle gives nothing.
  write_cache({{"Solo", "SOLO"}});
  spit(plugin_dir() / "Solo.aex", "binary");
  EXPECT_EQ(check_tool_installed(app_, "SOLO"), std::nullopt);
  spit(plugin_dir() / "Solo.plugin", "binary");
  EXPECT_EQ(check_tool_installed(app_, "SOLO"), std::nullopt);
  ::unsetenv("HOME");
  // The path functions fail without HOME, but here that failure becomes "no version".
  EXPECT_EQ(check_tool_installed(app_, "SOLO"), std::nullopt);
}

// The check runs for every tool the page shows: a huge manifest or property list counts as
// unreadable and is not read, and a FIFO in its place does not hold the check.
TEST_F(Locations, VersionFilesAreReadUpToOneMiB) {
  write_cache({{"Sample Tool", "ZOMEL"}, {"Bundle", "BNDL"}});
  const std::string head =
      "<ExtensionManifest ExtensionBundleId=\"co.jorvstudio.sample-tool\" "
      "ExtensionBundleVersion=\"2.3.0\">\n";
  const auto manifest = cep_dir("Sample Tool") / "CSXS" / "manifest.xml";
  // The padding brings the file to exactly kMaxVersionFileBytes, which is still read; the next
  // manifest is one byte longer and is refused. Spaces keep the content valid, so size alone makes
  // the difference.
  install_manifest("Sample Tool", head + std::string(kMaxVersionFileBytes - head.size(), ' '));
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), "2.3.0");
  install_manifest("Sample Tool", head + std::string(kMaxVersionFileBytes - head.size() + 1, ' '));
  EXPECT_EQ(check_tool_installed(app_, "ZOMEL"), std::nullopt);

  const auto plist = plugin_dir() / "Bundle.plugin" / "Contents" / "Info.plist";
  install_plist("Bundle", "<key>CFBundleShortVersionString</key>\n<string>1.4.2</string>\n");
  EXPECT_EQ(check_tool_installed(app_, "BNDL"), "1.4.2");
  // 1 GiB, almost all of it a hole: reading it whole would take a GiB of memory.
  for (const auto& path : {manifest, plist}) {
    // Both files keep their valid beginning, so a reader that took just the first part would still
    // find a version and fail the test.
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  }
  // The memory limit and the alarm must not touch the test process, so they are set in a child.
  // The child reports through its exit status, since a failed expectation there would not reach
  // the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Far less memory than the files' size; a FIFO would make a reader wait: both end the child.
    const ::rlimit memory{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &memory);
    ::alarm(60);
    bool ok = !check_tool_installed(app_, "ZOMEL") && !check_tool_installed(app_, "BNDL");
    // mkfifo fails on a name that exists, so the regular file has to go first.
    std::filesystem::remove(manifest);
    ok = ok && ::mkfifo(manifest.c_str(), 0600) == 0 && !check_tool_installed(app_, "ZOMEL");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm or by an uncaught allocation failure dies from a signal, so
  // WIFEXITED is false and the test fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ExpectedBundleId, LowerCasesByUnicodeRulesAndDashesSpaces) {
  EXPECT_EQ(expected_bundle_id("Sample Tool"), "co.jorvstudio.sample-tool");
  // É and Ω need Unicode lower-casing, which an ASCII-only one would miss. The tab stays, as only
  // the space turns into a dash.
  EXPECT_EQ(expected_bundle_id("ÉCLAIR Ω\tX"), "co.jorvstudio.éclair-ω\tx");
}

}  // namespace
}  // namespace jorv::tools
