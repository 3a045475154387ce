/*
 * Checks the two ways of starting the program at login, a macOS launch agent and an XDG autostart
 * entry. The first tests compare the generated text, where quoting and escaping matter. The later
 * ones pass a path function and the contents to launch_at_login_file and switch the entry on and
 * off in a temporary home, so both kinds run on one platform.
 */
#include "shell/launch_at_login.h"

#include <gtest/gtest.h>

#include "support/fs/fs.h"
#include "temp_home.h"

namespace jorv::shell {
namespace {

const LaunchEntry kEntry{
    "Jorv Studio", "/Applications/Jorv Studio.app/Contents/MacOS/JorvStudio", {"--autostart"}};

// The program path contains a space but needs no quotes, because each argument has its own string
// element.
TEST(LaunchAgentPlist, RunsTheProgramWithItsArgumentsAtLoad) {
  EXPECT_EQ(launch_agent_plist(kEntry),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>Jorv Studio</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/Jorv Studio.app/Contents/MacOS/JorvStudio</string>\n"
            "    <string>--autostart</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentPlist, EscapesMarkupInPaths) {
  std::string plist = launch_agent_plist({"A&B", "/opt/<x>/\"run\"", {}});
  EXPECT_NE(plist.find("<string>A&amp;B</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/opt/&lt;x&gt;/&quot;run&quot;</string>"), std::string::npos);
}

// A path with a space or a special character is put in quotes, and "%" is doubled because a single
// one starts a field code in an Exec line. The two layers of escaping add up: "$" becomes \$ and
// then \\$ in the file, and one backslash ends up as four.
TEST(XdgAutostartEntry, QuotesTheExecLine) {
  struct Case {
    std::string executable;
    std::string exec_line;
  };
  const Case cases[] = {
      {"/usr/bin/jorv-studio", "Exec=/usr/bin/jorv-studio --autostart\n"},
      {"/opt/Jorv Studio/jorv", "Exec=\"/opt/Jorv Studio/jorv\" --autostart\n"},
      // Inside quotes `"`, `$` and `\` are escaped, and the value escape doubles the backslash.
      {"/opt/a\"b$c\\d", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\\\\\d\" --autostart\n"},
      {"/opt/100%/jorv", "Exec=/opt/100%%/jorv --autostart\n"},
  };
  for (const Case& c : cases) {
    std::string entry = xdg_autostart_entry({"Jorv Studio", c.executable, {"--autostart"}});
    EXPECT_NE(entry.find(c.exec_line), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
    EXPECT_NE(entry.find("Name=Jorv Studio\n"), std::string::npos);
  }
}

TEST(LaunchAtLoginFile, EnableDisableAndQueryOnATemporaryHome) {
  // Must exist before the paths are looked up, since both are expected inside this home.
  testing::TempHome home;
  struct Writer {
    const char* name;
    // A function and not a fixed path, so a failed lookup can be passed on by the facility's own
    // calls.
    std::function<std::expected<std::filesystem::path, std::string>()> path;
    std::string contents;
    std::filesystem::path expected_path;
  };
  const Writer writers[] = {
      {"launch agent", [] { return launch_agent_path("Jorv Studio"); }, launch_agent_plist(kEntry),
       home.root() / "Library/LaunchAgents/Jorv Studio.plist"},
      {"xdg autostart", [] { return xdg_autostart_path("Jorv Studio"); },
       xdg_autostart_entry(kEntry), home.root() / ".config/autostart/Jorv Studio.desktop"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(w.path().value(), w.expected_path);
    LaunchAtLogin facility = launch_at_login_file(w.path, w.contents);
    EXPECT_EQ(facility.is_enabled().value(), false);
    EXPECT_TRUE(facility.disable().has_value()) << "disabling what is off is no failure";
    ASSERT_TRUE(facility.enable().has_value());
    EXPECT_EQ(facility.is_enabled().value(), true);
    // Being enabled means that the file exists at this path with exactly these contents; disabling
    // removes it.
    EXPECT_EQ(fs::read_text(w.expected_path).value(), w.contents);
    ASSERT_TRUE(facility.enable().has_value()) << "enabling twice rewrites the entry";
    ASSERT_TRUE(facility.disable().has_value());
    EXPECT_EQ(facility.is_enabled().value(), false);
    EXPECT_FALSE(std::filesystem::exists(w.expected_path));
  }
}

TEST(LaunchAtLoginFile, XdgConfigHomeWinsOverHome) {
  testing::TempHome home;
  ::setenv("XDG_CONFIG_HOME", (home.root() / "cfg").c_str(), 1);
  // The variable takes the place of the whole ".config" folder, so "autostart" comes directly
  // under it.
  EXPECT_EQ(xdg_autostart_path("Jorv Studio").value(),
            home.root() / "cfg/autostart/Jorv Studio.desktop");
}

TEST(LaunchAtLoginFile, FailsWithoutAHome) {
  testing::TempHome home;
  ::unsetenv("HOME");
  LaunchAtLogin facility =
      launch_at_login_file([] { return launch_agent_path("Jorv Studio"); }, "x");
  EXPECT_FALSE(facility.enable().has_value());
  // Without a home the state is unknown, so the query returns an error and not false. Creating the
  // facility succeeds; the failure appears when it is used.
  EXPECT_FALSE(facility.is_enabled().has_value());
}

}  // namespace
}  // namespace jorv::shell
