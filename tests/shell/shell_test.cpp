/*
 * Checks the life of a shell from start to exit: plug-ins are initialised, windows created, and
 * setup run, with a fatal message if a step fails. Later tests send page calls through a headless
 * shell, whose run returns at once so that the test can go on using it, and collect the answers.
 * They cover routing, refusals, close requests, exit, plug-ins with stubbed facilities and a store
 * kept on disk under a temporary home. The last two concern tray check marks and duplicate menu
 * ids.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "shell/plugins.h"
#include "shell/store.h"
#include "support/fs/fs.h"
#include "temp_home.h"

namespace jorv::shell {
namespace {

using headless::HeadlessShell;

AppSpec spec() {
  AppSpec s;
  s.product_name = "Jorv Studio";
  s.version = "1.0.4";
  s.identifier = "co.jorvstudio.main";
  WindowSpec main;
  main.label = "main";
  main.title = "Jorv Studio";
  main.width = 640;
  main.height = 460;
  s.windows.push_back(main);
  return s;
}

// Calls the page's way and collects every answer.
std::vector<CallResult> call(Shell& shell, std::string name, nlohmann::json args = {},
                             Caller caller = {"app://localhost/index.html", "main"}) {
  // Held by shared pointer because the answer callback may outlive this function. An answer that
  // came later would then go into a live list, though the copy returned here would not include it.
  auto answers = std::make_shared<std::vector<CallResult>>();
  // The default `args` is JSON null, which is replaced by an empty object so that operations
  // receive an object as they would with arguments.
  shell.handle_page_call(
      PageCall{std::move(name), args.is_null() ? nlohmann::json::object() : std::move(args),
               std::move(caller), [answers](CallResult r) { answers->push_back(std::move(r)); }});
  return *answers;
}

TEST(ShellRun, CreatesTheWindowsThenRunsSetup) {
  HeadlessShell shell({"jorv"});
  std::vector<std::string> seen;
  shell.set_setup([&](const AppHandle& app) -> Result {
    // Takes a copy of the calls made so far, so the comparison after run shows what had happened
    // by the time setup began: the window existed already.
    seen = shell.calls();
    EXPECT_TRUE(app.get_window("main").has_value());
    EXPECT_FALSE(app.get_window("other").has_value());
    return {};
  });
  // The headless run returns instead of blocking, with 0 as the exit code; value() throws if
  // startup failed.
  ASSERT_EQ(shell.run(spec()).value(), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"create_window main"});
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
}

TEST(ShellRun, FailuresBeforeTheLoopCarryTheirFatalMessages) {
  {
    HeadlessShell shell({"jorv"});
    // Makes the window step fail. Setup comes after it and must then be skipped.
    shell.fail("create_window");
    bool setup_ran = false;
    shell.set_setup([&](const AppHandle&) -> Result {
      setup_ran = true;
      return {};
    });
    EXPECT_EQ(shell.run(spec()).error(), "Failed to setup app: create_window failed");
    EXPECT_FALSE(setup_ran);
  }
  {
    HeadlessShell shell({"jorv"});
    shell.set_setup([](const AppHandle&) -> Result { return std::unexpected("no menu"); });
    // An error from the setup hook gets an extra phrase in the message, which tells it apart from
    // a window that could not be created.
    EXPECT_EQ(shell.run(spec()).error(),
              "Failed to setup app: error encountered during setup hook: no menu");
  }
  {
    HeadlessShell shell({"jorv"});
    std::vector<std::string> order;
    for (const char* name : {"first", "second", "third"}) {
      Plugin p;
      p.name = name;
      // `name` is captured by value because the loop variable is gone when run calls init; `order`
      // outlives the shell's use of it and is captured by reference.
      p.init = [&order, name](const AppHandle&) -> Result {
        order.push_back(name);
        if (std::string(name) == "second") return std::unexpected("broken");
        return {};
      };
      shell.add_plugin(p);
    }
    EXPECT_EQ(shell.run(spec()).error(), "failed to initialise plugin `second`: broken");
    // Initialisation follows the order of adding and stops at the first failure, so "third" is
    // never reached.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(shell.window("main")) << "no window before the plug-ins are up";
  }
}

TEST(PageCalls, AreRoutedAndAnsweredExactlyOnce) {
  HeadlessShell shell({"jorv"});
  for (Plugin& p : core_plugins()) shell.add_plugin(std::move(p));
  AppSpec s = spec();
  // Stands in for the grant table: one refused operation.
  s.admit = [](std::string_view name, const Caller& caller, const nlohmann::json&) -> Result {
    if (name == "plugin:window|hide") return std::unexpected("window.hide not allowed");
    // The window rule covers plug-in operations alone; the application's own commands pass this
    // check from any window.
    if (name.starts_with("plugin:") && caller.window_label != "main") {
      return std::unexpected("not allowed from this window");
    }
    return {};
  };
  // Returning true means that the command was taken, and false that it is unknown, which the shell
  // turns into the "not found" rejection.
  shell.set_command_handler([](const AppHandle&, PageCall& call) {
    if (call.name == "known_command") {
      call.answer(std::string("42"));
      return true;
    }
    if (call.name == "twice_command") {
      call.answer(std::string("1"));
      // Only the first answer may reach the page; the table expects "1" alone.
      call.answer(std::string("2"));
      return true;
    }
    // Claimed but never answered: the page must still hear something, so the dropped call is
    // expected to reject itself.
    if (call.name == "dropped_command") return true;  // loses its answer
    // The exception must not escape the shell; its message becomes the rejection.
    if (call.name == "throwing_command") throw std::runtime_error("boom");
    return false;
  });
  ASSERT_TRUE(shell.run(s).has_value());

  struct Case {
    std::string name;
    Caller caller;
    CallResult expected;
  };
  const Caller main{"app://localhost/index.html", "main"};
  const Case cases[] = {
      {"known_command", main, std::string("42")},
      {"twice_command", main, std::string("1")},
      {"dropped_command", main, std::unexpected("the call was dropped without an answer")},
      {"throwing_command", main, std::unexpected("boom")},
      {"unknown_command", main, std::unexpected("Command unknown_command not found")},
      {"plugin:app|version", main, std::string("\"1.0.4\"")},
      {"plugin:app|name", main, std::string("\"Jorv Studio\"")},
      {"plugin:app|identifier", main, std::string("\"co.jorvstudio.main\"")},
      {"plugin:window|hide", main, std::unexpected("window.hide not allowed")},
      {"plugin:app|version",
       {"app://localhost/", "other"},
       std::unexpected("not allowed from this window")},
      {"plugin:nothing|here", main, std::unexpected("plugin nothing not found")},
      {"known_command",
       {"https://elsewhere.test/", "main"},
       std::unexpected("calls are accepted from the application's own page only")},
      {"known_command",
       {"app://localhost.evil.test/", "main"},
       std::unexpected("calls are accepted from the application's own page only")},
      {"plugin:app|nothing", main, std::unexpected("Command nothing not found")},
  };
  for (const Case& c : cases) {
    auto answers = call(shell, c.name, {}, c.caller);
    // Fatal, since the next line indexes the list. This is also where a command that answers twice
    // would be caught.
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.expected) << c.name;
  }
}

TEST(PageCalls, EventEmitReachesTheShellAndWindowCloseIsARequest) {
  HeadlessShell shell({"jorv"});
  for (Plugin& p : core_plugins()) shell.add_plugin(std::move(p));
  int close_requests = 0;
  shell.set_window_event_handler([&](const Window&, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::close_requested) {
      ++close_requests;
      // Vetoes the close, so the count shows that the handler was asked and the later checks that
      // the window is still there.
      event.prevent_close();
    }
  });
  ASSERT_TRUE(shell.run(spec()).has_value());
  EXPECT_EQ(call(shell, "plugin:event|emit", {{"event", "ping"}, {"payload", {1, 2}}})[0],
            CallResult(std::string("null")));
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].payload, nlohmann::json({1, 2}));
  // The page gets null although the close was prevented: the answer confirms the request, not that
  // the window has gone.
  EXPECT_EQ(call(shell, "plugin:window|close")[0], CallResult(std::string("null")));
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(shell.window("main").has_value()) << "the handler kept the window";
  EXPECT_EQ(call(shell, "plugin:window|inner_size")[0],
            CallResult(std::string(R"({"height":460.0,"width":640.0})")));
}

TEST(PageCalls, ProcessExitEndsTheLoopWithTheCode) {
  HeadlessShell shell({"jorv"});
  shell.add_plugin(process_plugin());
  ASSERT_TRUE(shell.run(spec()).has_value());
  // The page is answered even though the call ends the program, and the code is kept for exit_code
  // to report.
  EXPECT_EQ(call(shell, "plugin:process|exit", {{"code", 3}})[0], CallResult(std::string("null")));
  EXPECT_EQ(shell.exit_code(), 3);
}

TEST(PageCalls, OpenerAndLaunchAtLoginPluginsPublishTheirFacilities) {
  HeadlessShell shell({"jorv"});
  std::vector<std::string> opened;
  Opener opener;
  // Records addresses instead of starting a browser; "bad:" stands for one that cannot be opened,
  // to show that the error reaches the page unchanged.
  opener.open_url = [&](const std::string& url, const std::optional<std::string>&) -> Result {
    if (url == "bad:") return std::unexpected("cannot open");
    opened.push_back(url);
    return {};
  };
  bool enabled = false;
  // The order matters: the first function enables, the second disables and the third reports. They
  // share one flag, so the report reflects what the page switched.
  LaunchAtLogin login{[&]() -> Result {
                        enabled = true;
                        return {};
                      },
                      [&]() -> Result {
                        enabled = false;
                        return {};
                      },
                      [&]() -> std::expected<bool, std::string> { return enabled; }};
  shell.add_plugin(opener_plugin(opener));
  shell.add_plugin(launch_at_login_plugin(login));
  ASSERT_TRUE(shell.run(spec()).has_value());
  // The plug-ins also place their facilities on the shell itself, where native code can use them
  // without a page call.
  ASSERT_TRUE(shell.opener && shell.launch_at_login);

  EXPECT_EQ(call(shell, "plugin:opener|open_url", {{"url", "https://x.test/"}})[0],
            CallResult(std::string("null")));
  EXPECT_EQ(call(shell, "plugin:opener|open_url", {{"url", "bad:"}})[0],
            CallResult(std::unexpected("cannot open")));
  // The argument has the wrong name, so the call is rejected before the opener runs, and the list
  // below holds just the one good address.
  EXPECT_EQ(call(shell, "plugin:opener|open_url", {{"link", "x"}})[0],
            CallResult(std::unexpected("missing or invalid argument `url`")));
  EXPECT_EQ(opened, std::vector<std::string>{"https://x.test/"});

  EXPECT_EQ(call(shell, "plugin:autostart|enable")[0], CallResult(std::string("null")));
  EXPECT_EQ(call(shell, "plugin:autostart|is_enabled")[0], CallResult(std::string("true")));
}

TEST(StorePlugin, KeepsValuesInAFileOfTheDataFolder) {
  testing::TempHome home;
  HeadlessShell shell({"jorv"});
  shell.add_plugin(store_plugin());
  ASSERT_TRUE(shell.run(spec()).has_value());
  // Runs a store operation that should succeed and parses its answer. A rejection is reported with
  // its text and gives null, so the following lines still run.
  auto ok = [&](std::string op, nlohmann::json args) {
    auto answers = call(shell, "plugin:store|" + op, std::move(args));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].has_value()) << op << ": " << answers[0].error();
    return nlohmann::json::parse(answers[0].value_or("null"));
  };
  // Asking for a store that is not loaded gives null. Once it is loaded, the same path gives the
  // id that load returned, so one file is not held by two stores.
  EXPECT_EQ(ok("get_store", {{"path", "settings.json"}}), nullptr);
  auto rid = ok("load", {{"path", "settings.json"}, {"options", {{"defaults", {{"a", 1}}}}}});
  EXPECT_EQ(ok("get_store", {{"path", "settings.json"}}), rid);
  ok("set", {{"rid", rid}, {"key", "b"}, {"value", {{"x", true}}}});
  // The answer pairs the value with whether the key exists, which separates a stored null from a
  // missing key: "zz" gives [null,false].
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "b"}}), nlohmann::json::parse(R"([{"x":true},true])"));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "zz"}}), nlohmann::json::parse("[null,false]"));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "a"}}), true);
  EXPECT_EQ(ok("keys", {{"rid", rid}}), nlohmann::json::parse(R"(["a","b"])"));
  EXPECT_EQ(ok("values", {{"rid", rid}}), nlohmann::json::parse(R"([1,{"x":true}])"));
  EXPECT_EQ(ok("entries", {{"rid", rid}}), nlohmann::json::parse(R"([["a",1],["b",{"x":true}]])"));
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  ok("save", {{"rid", rid}});
  // The file lies in a folder named after the application's identifier, under the temporary home,
  // so the test leaves the real data folder alone.
  auto file = home.root() / "share/co.jorvstudio.main/settings.json";
  EXPECT_EQ(nlohmann::json::parse(fs::read_text(file).value()),
            nlohmann::json::parse(R"({"a":1,"b":{"x":true}})"));

  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), true);
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), false);
  // The deletion of "a" was not saved, so the file still holds both keys and reading it brings "a"
  // back.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "a"}}), true) << "reload reads the saved file";
  ok("clear", {{"rid", rid}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);
  // Clear leaves nothing, while reset goes back to the defaults given to load: "a" returns and
  // "b", which was set later, does not.
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("keys", {{"rid", rid}}), nlohmann::json::parse(R"(["a"])"));

  // An absolute path, one that climbs at once, one that climbs after going down ("a/../../b.json"
  // amounts to "../b.json") and an empty one: none may name a store.
  for (const char* path : {"/etc/passwd", "../escape.json", "a/../../b.json", ""}) {
    auto answers = call(shell, "plugin:store|load", {{"path", path}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].has_value()) << path;
  }
  EXPECT_FALSE(call(shell, "plugin:store|get", {{"rid", 99}, {"key", "a"}})[0].has_value());
}

TEST(HeadlessShell, ChecksMarksFlipBeforeTheHandlerRuns) {
  HeadlessShell shell({"jorv"});
  ASSERT_TRUE(shell.run(spec()).has_value());
  std::vector<bool> seen;
  TraySpec tray;
  tray.menu.items = {check_item("c", "Check", true, false)};
  tray.on_menu_event = [&](const AppHandle&, const MenuEvent&) {
    // Reads the mark from the shell's tray while the handler runs. The item starts unchecked, so
    // the first choice shows true and the second false; flipping after the handler would give the
    // reverse.
    seen.push_back(shell.tray()->menu.items[0].checked);
  };
  ASSERT_TRUE(shell.create_tray(tray).has_value());
  shell.user_choose_tray_item("c");
  shell.user_choose_tray_item("c");
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(Menus, MakeMenuRefusesDuplicateIds) {
  // Two separators may stand in one menu, as they do not count as duplicates of each other.
  EXPECT_TRUE(make_menu({normal_item("a", "A"), predefined_item(Predefined::separator),
                         predefined_item(Predefined::separator), normal_item("b", "B")})
                  .has_value());
  // The second "a" sits inside a submenu, so ids must be unique across the whole tree, not just
  // within one level.
  EXPECT_FALSE(
      make_menu({normal_item("a", "A"), submenu("S", true, {normal_item("a", "A")})}).has_value());
}

}  // namespace
}  // namespace jorv::shell
