/*
 * Drives the shell's plug-ins through page calls against a headless shell and compares the
 * answers, which are JSON text or a rejection message. The fixtures add the core plug-ins, run the
 * shell with a small application description and then send calls with a caller attached. Handles
 * returned by one call are fed into later ones, so the longer tests are sequences in which each
 * step relies on the state left by those before. Event tests read the shell's growing delivery
 * list through a cursor, and one test walks the grant table to match it against the handlers.
 */
#include "shell/plugins.h"

#include <gtest/gtest.h>

#include "config/grants.h"
#include "shell/headless/headless_shell.h"
#include "shell/store.h"
#include "support/fs/fs.h"

namespace jorv::shell {
namespace {

using headless::HeadlessShell;
using nlohmann::json;

// The expected answers below quote these values: the title, the 640 by 460 size, the flags, and
// the identifier, which becomes a folder name in the path test.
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
  main.resizable = main.maximizable = main.minimizable = false;
  main.always_on_top = true;
  s.windows.push_back(main);
  return s;
}

// A call's outcome that the test output can show.
struct Answered {
  CallResult result;
  // The constructors are implicit on purpose: a table cell can then be written as a plain string
  // for an answer or as std::unexpected for a rejection.
  Answered(CallResult r) : result(std::move(r)) {}
  Answered(std::string answer) : result(std::move(answer)) {}
  // std::unexpected("text") holds a const char*, not a std::string, so this template rebuilds the
  // error as the string type that CallResult compares.
  template <typename E>
  Answered(std::unexpected<E> rejection)
      : result(std::unexpected(std::string(rejection.error()))) {}
  bool operator==(const Answered&) const = default;
};

// GoogleTest uses this operator to print both sides of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Answered& a) {
  return os << (a.result ? "answer " + *a.result : "rejection \"" + a.result.error() + "\"");
}

// The page address and the window label travel together, because a call can be refused on account
// of either.
const Caller kMainPage{"app://localhost/index.html", "main"};

// One page call, from the main window unless told; its single answer.
Answered call(Shell& shell, std::string name, json args = json::object(),
              Caller caller = kMainPage) {
  // A list rather than a single slot, so that a second answer is noticed instead of overwriting
  // the first. It is read as soon as handle_page_call returns, so an operation tested here must
  // answer before that.
  std::vector<CallResult> answers;
  shell.handle_page_call(PageCall{std::move(name), std::move(args), std::move(caller),
                                  [&](CallResult r) { answers.push_back(std::move(r)); }});
  EXPECT_EQ(answers.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty list is turned into a rejection instead of being
  // indexed.
  return answers.empty() ? Answered(std::unexpected("no answer")) : answers[0];
}

// Unwraps an answer that should have succeeded. A rejection is recorded as a failure and gives
// JSON null, so the caller can go on. The error text is read only when the check fails, since a
// successful result has none.
json value(const Answered& answered) {
  const CallResult& result = answered.result;
  EXPECT_TRUE(result) << result.error();
  return result ? json::parse(*result) : json();
}

class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-ins go in before run, which initialises them. GoogleTest builds a new fixture for
    // each test, so menus, images and listeners do not carry over from one to the next.
    for (Plugin& p : core_plugins()) shell_.add_plugin(std::move(p));
    ASSERT_TRUE(shell_.run(spec()).has_value());
  }
  HeadlessShell shell_{{"jorv"}};
};

TEST(GrantedOperations, EachHasAHandlerInTheShellsPlugins) {
  // Indexed by plug-in name, so that the name inside a granted operation can be looked up
  // directly.
  std::map<std::string, Plugin> plugins;
  std::vector<Plugin> all = core_plugins();
  all.push_back(process_plugin());
  all.push_back(store_plugin());
  all.push_back(opener_plugin(Opener{}));
  for (Plugin& p : all) plugins.emplace(p.name, std::move(p));

  std::size_t checked = 0;
  for (const auto& [name, grants] : config::make_grant_table().granted) {
    // "plugin:<name>|<operation>"; the updater is the application's own plug-in.
    auto bar = name.find('|');
    // The prefix "plugin:" is 7 characters long. For "plugin:menu|append" the bar is at 11, so
    // this takes 4 characters, "menu", and the text from 12 on is "append".
    std::string plugin = name.substr(7, bar - 7);
    if (plugin == "updater") continue;
    auto found = plugins.find(plugin);
    // Fatal, because the iterator is dereferenced just below.
    ASSERT_NE(found, plugins.end()) << name;
    std::string operation = name.substr(bar + 1);
    // A plug-in keeps its handlers in two maps, and an operation found in either one counts.
    EXPECT_TRUE(found->second.operations.contains(operation) ||
                found->second.caller_operations.contains(operation))
        << name;
    ++checked;
  }
  // Without the count, an empty grant table would pass the loop unnoticed. The updater's entries
  // are skipped before the increment and are not part of the number, which has to change whenever
  // a grant for another plug-in is added or removed.
  EXPECT_EQ(checked, 109u);
}

TEST_F(CorePlugins, AnswerFromTheWindowAndTheApplication) {
  struct Case {
    std::string name;
    json args;
    Answered expected;
  };
  // This is the text of a successful answer whose JSON value is null, not a missing answer or a
  // rejection.
  const std::string null = "null";
  // Answers are compared as text, so number format and key order count: sizes carry a decimal
  // ("460.0"), and "height" stands before "width". Cases without a label ask about the calling
  // window, "main", while an explicit label that names no window is rejected.
  const Case cases[] = {
      {"plugin:app|shell_version", {}, std::string("\"1.0.0\"")},
      {"plugin:app|bundle_type", {}, null},
      {"plugin:window|title", {{"label", "main"}}, std::string("\"Jorv Studio\"")},
      {"plugin:window|is_always_on_top", {}, std::string("true")},
      {"plugin:window|is_maximizable", {}, std::string("false")},
      {"plugin:window|is_maximized", {}, std::string("false")},
      {"plugin:window|is_enabled", {}, std::string("true")},
      {"plugin:window|is_visible", {}, std::string("true")},
      {"plugin:window|inner_size", {}, std::string(R"({"height":460.0,"width":640.0})")},
      {"plugin:window|outer_size", {}, std::string(R"({"height":460.0,"width":640.0})")},
      {"plugin:window|scale_factor", {}, std::string("1.0")},
      {"plugin:window|theme", {}, null},
      {"plugin:window|get_all_windows", {}, std::string(R"(["main"])")},
      {"plugin:window|available_monitors", {}, std::string("[]")},
      {"plugin:window|current_monitor", {}, null},
      {"plugin:window|internal_toggle_maximize", {}, null},
      {"plugin:window|set_background_color", {{"value", {0, 0, 0, 255}}}, null},
      {"plugin:window|inner_position",
       {},
       std::unexpected("the window's position is not known to this shell")},
      {"plugin:window|start_dragging",
       {},
       std::unexpected("dragging a window is not known to this shell")},
      {"plugin:window|title", {{"label", "other"}}, std::unexpected("window not found")},
      {"plugin:window|is_fullscreen", {{"label", "other"}}, std::unexpected("window not found")},
      {"plugin:webview|get_all_webviews",
       {},
       std::string(R"([{"label":"main","windowLabel":"main"}])")},
      {"plugin:webview|webview_size", {}, std::string(R"({"height":460.0,"width":640.0})")},
      {"plugin:webview|webview_position", {}, std::string(R"({"x":0,"y":0})")},
      {"plugin:tray|get_by_id", {{"id", "main"}}, null},
      {"plugin:tray|new",
       {{"options", json::object()}},
       std::unexpected("the menu-bar icon belongs to the program; the page cannot change it")},
      {"plugin:resources|close", {{"rid", 4242}}, std::unexpected("resource id invalid")},
  };
  for (const Case& c : cases) {
    // An args cell written as {} is JSON null rather than an empty object, and it is passed on as
    // such. Operations without required arguments must accept that.
    EXPECT_EQ(call(shell_, c.name, c.args), c.expected) << c.name;
  }
}

TEST_F(CorePlugins, PathArithmetic) {
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("XDG_DATA_HOME", "/home/ann/.data", 1);
  // The two variables are set after SetUp has already run the shell, so the folders must be looked
  // up when the call is made. They stay set for later tests in the same process.
  struct Case {
    std::string op;
    json args;
    Answered expected;
  };
  // As the cases show, directory 14 is the data folder plus the application's identifier, 21 is
  // the home folder and 99 is unknown. The path arithmetic works on the text: in "/a/./b/../c" the
  // dot vanishes and ".." cancels "b", leaving "/a/c". For resolve_directory, a path that climbs
  // out of its folder is rejected rather than shortened.
  const Case cases[] = {
      {"basename", {{"path", "/a/b/report.txt"}}, std::string("\"report.txt\"")},
      {"basename", {{"path", "/a/b/report.txt"}, {"ext", ".txt"}}, std::string("\"report\"")},
      {"basename", {{"path", "/a/b/"}}, std::string("\"b\"")},
      {"basename", {{"path", "/"}}, std::unexpected("the path has no final component")},
      {"dirname", {{"path", "/a/b/c"}}, std::string("\"/a/b\"")},
      {"dirname", {{"path", "/"}}, std::unexpected("the path has no parent")},
      {"extname", {{"path", "x.tar.gz"}}, std::string("\"gz\"")},
      {"extname", {{"path", "README"}}, std::unexpected("the path has no extension")},
      {"is_absolute", {{"path", "rel/x"}}, std::string("false")},
      {"normalize", {{"path", "/a/./b/../c"}}, std::string("\"/a/c\"")},
      {"join", {{"paths", {"a", "b", "../c"}}}, std::string("\"a/c\"")},
      {"join", {{"paths", {"a", 3}}}, std::unexpected("invalid argument `paths`")},
      {"resolve_directory",
       {{"directory", 14}, {"path", "prefs.json"}},
       std::string("\"/home/ann/.data/co.jorvstudio.main/prefs.json\"")},
      {"resolve_directory", {{"directory", 21}}, std::string("\"/home/ann\"")},
      {"resolve_directory",
       {{"directory", 14}, {"path", "../../etc/passwd"}},
       std::unexpected("the path must stay inside its folder")},
      {"resolve_directory", {{"directory", 99}}, std::unexpected("unknown path")},
      {"basename", {}, std::unexpected("missing or invalid argument `path`")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(shell_, "plugin:path|" + c.op, c.args), c.expected) << c.op << " " << c.args;
  }
  // A relative result is anchored at the working directory: "x" and ".." cancel out, leaving "y"
  // below it.
  auto resolved = value(call(shell_, "plugin:path|resolve", {{"paths", {"x", "..", "y"}}}));
  EXPECT_EQ(resolved, (std::filesystem::current_path() / "y").string());
}

TEST_F(CorePlugins, MenusBuiltByThePageBecomeTheApplicationMenu) {
  // Creates an item and returns its handle, a pair of resource id and item id. Later calls pass
  // element 0 as `rid`; the whole pair serves where an item is placed into a menu or removed from
  // it.
  auto make = [&](std::string kind, json options) {
    return value(call(shell_, "plugin:menu|new", {{"kind", kind}, {"options", options}}));
  };
  json bar = make("Menu", json::object());
  json quit = make("MenuItem", {{"id", "quit"}, {"text", "Quit"}, {"accelerator", "cmd+q"}});
  json mark = make("Check", {{"id", "pin"}, {"text", "Pin"}, {"checked", false}});
  json line = make("Predefined", {{"item", "Separator"}});
  // The File submenu starts with Quit alone; the check item and the separator join it later,
  // through calls.
  json file = make("Submenu", {{"id", "file"}, {"text", "File"}, {"items", {quit}}});
  EXPECT_EQ(quit, json::array({quit[0], "quit"}));

  const json menu_rid = {{"rid", bar[0]}, {"kind", "Menu"}};
  const json file_rid = {{"rid", file[0]}, {"kind", "Submenu"}};
  // `base` is taken by value, so the shared handle constants stay unchanged while each call adds
  // its own arguments to a copy.
  auto with = [](json base, json extra) {
    base.update(extra);
    return base;
  };
  EXPECT_EQ(value(call(shell_, "plugin:menu|append", with(menu_rid, {{"items", {file}}}))),
            nullptr);
  // File goes from [quit] to [pin, quit] here, and the insert at position 1 then makes it [pin,
  // separator, quit].
  EXPECT_EQ(value(call(shell_, "plugin:menu|prepend", with(file_rid, {{"items", {mark}}}))),
            nullptr);
  EXPECT_EQ(value(call(shell_, "plugin:menu|insert",
                       with(file_rid, {{"items", {line}}, {"position", 1}}))),
            nullptr);
  // Position 9 lies beyond the three items. The insert is rejected instead of being moved to the
  // end, and the count of 3 checked further down shows that nothing was added.
  EXPECT_EQ(
      call(shell_, "plugin:menu|insert", with(file_rid, {{"items", {line}}, {"position", 9}})),
      Answered(std::unexpected("missing or invalid argument `position`")));
  // A menu bar can hold submenus but cannot be placed inside a menu itself, and a plain item
  // cannot hold anything.
  EXPECT_EQ(call(shell_, "plugin:menu|append", with(menu_rid, {{"items", {bar}}})),
            Answered(std::unexpected("a menu cannot be an item")));
  EXPECT_EQ(call(shell_, "plugin:menu|append",
                 {{"rid", quit[0]}, {"kind", "MenuItem"}, {"items", {mark}}}),
            Answered(std::unexpected("only menus hold items")));

  const json mark_rid = {{"rid", mark[0]}, {"kind", "Check"}};
  EXPECT_EQ(value(call(shell_, "plugin:menu|set_checked", with(mark_rid, {{"checked", true}}))),
            nullptr);
  EXPECT_EQ(value(call(shell_, "plugin:menu|is_checked", mark_rid)), true);
  EXPECT_EQ(call(shell_, "plugin:menu|is_checked", {{"rid", quit[0]}, {"kind", "MenuItem"}}),
            Answered(std::unexpected("only check items have a mark")));
  // The text changes after the item was placed in File, and the menu compared below must show the
  // new text: the submenu refers to the item and holds no early copy of it.
  EXPECT_EQ(value(call(shell_, "plugin:menu|set_text", with(mark_rid, {{"text", "Keep on top"}}))),
            nullptr);
  EXPECT_EQ(value(call(shell_, "plugin:menu|text", mark_rid)), "Keep on top");
  // A lookup by id adds the kind to the handle, since later calls need both. An id that is not
  // found gives null, not a rejection.
  EXPECT_EQ(value(call(shell_, "plugin:menu|get", with(file_rid, {{"id", "quit"}}))),
            json::array({quit[0], "quit", "MenuItem"}));
  EXPECT_EQ(value(call(shell_, "plugin:menu|get", with(file_rid, {{"id", "none"}}))), nullptr);
  EXPECT_EQ(value(call(shell_, "plugin:menu|items", file_rid)).size(), 3u);

  ASSERT_EQ(value(call(shell_, "plugin:menu|set_as_app_menu", menu_rid)), nullptr);
  // File was put into the bar while it held only Quit. The installed menu nevertheless has all
  // three items with the later mark and text, so the tree is read when it is installed, not when
  // it is assembled.
  Menu expected{{submenu(
      "File", true,
      {check_item("pin", "Keep on top", true, true), predefined_item(Predefined::separator),
       normal_item("quit", "Quit", true, "cmd+q")})}};
  // The submenu helper is given no id, while the page chose "file", so the id is filled in before
  // comparing.
  expected.items[0].id = "file";
  EXPECT_EQ(shell_.current_app_menu(), expected);

  // Removing by reference and by position; the removed item keeps its handle until closed.
  EXPECT_EQ(value(call(shell_, "plugin:menu|remove", with(file_rid, {{"item", line}}))), nullptr);
  // Removing an item that is no longer there is rejected, whereas remove_at with a position past
  // the end just answers null.
  EXPECT_EQ(call(shell_, "plugin:menu|remove", with(file_rid, {{"item", line}})),
            Answered(std::unexpected("the item is not in this menu")));
  // With the separator gone File is [pin, quit], so position 0 is the check item, returned with
  // its kind. Only Quit is left for the next call, which makes position 5 out of range.
  EXPECT_EQ(value(call(shell_, "plugin:menu|remove_at", with(file_rid, {{"position", 0}}))),
            json::array({mark[0], "pin", "Check"}));
  EXPECT_EQ(value(call(shell_, "plugin:menu|remove_at", with(file_rid, {{"position", 5}}))),
            nullptr);
  // Closing ends the handle even though Quit is still listed in File; later calls with that id are
  // rejected.
  EXPECT_EQ(value(call(shell_, "plugin:resources|close", {{"rid", quit[0]}})), nullptr);
  EXPECT_EQ(call(shell_, "plugin:menu|text", {{"rid", quit[0]}, {"kind", "MenuItem"}}),
            Answered(std::unexpected("resource id invalid")));

  // A submenu placed inside itself cannot become a menu bar.
  ASSERT_EQ(value(call(shell_, "plugin:menu|append", with(file_rid, {{"items", {file}}}))),
            nullptr);
  // The append itself is accepted. The loop shows up only when the bar is built, where following
  // File into File again and again runs into the limit on depth instead of recursing without end.
  EXPECT_EQ(call(shell_, "plugin:menu|set_as_app_menu", menu_rid),
            Answered(std::unexpected("menus nest too deeply")));

  // The default menu comes back as a handle like the ones built by hand, so it is installed by the
  // same call. Its content depends on the product name.
  json defaults = value(call(shell_, "plugin:menu|create_default"));
  ASSERT_EQ(
      value(call(shell_, "plugin:menu|set_as_app_menu", {{"rid", defaults[0]}, {"kind", "Menu"}})),
      nullptr);
  EXPECT_EQ(shell_.current_app_menu(), default_app_menu("Jorv Studio"));

  // Both rejections name the value that was not recognised, so a page's author can see which one
  // it was.
  EXPECT_EQ(
      call(shell_, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Eject"}}}}),
      Answered(std::unexpected("unknown predefined menu item `Eject`")));
  EXPECT_EQ(call(shell_, "plugin:menu|new", {{"kind", "Button"}}),
            Answered(std::unexpected("unknown menu item kind `Button`")));
}

TEST_F(CorePlugins, ImagesFromPixelsAndFiles) {
  // Pixels are four values each, so 2 by 1 needs 2 * 1 * 4 = 8 values, as given here.
  json rid = value(call(shell_, "plugin:image|new",
                        {{"rgba", {1, 2, 3, 255, 4, 5, 6, 0}}, {"width", 2}, {"height", 1}}));
  EXPECT_EQ(value(call(shell_, "plugin:image|size", {{"rid", rid}})),
            (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(value(call(shell_, "plugin:image|rgba", {{"rid", rid}})),
            json::array({1, 2, 3, 255, 4, 5, 6, 0}));
  // Three values against the 8 that the size calls for.
  EXPECT_EQ(call(shell_, "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}),
            Answered(std::unexpected("the pixels do not match the image's width and height")));
  // Here the count is right, 1 * 1 * 4 = 4, so what is rejected is the value 256, which does not
  // fit in a byte.
  EXPECT_EQ(
      call(shell_, "plugin:image|new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}),
      Answered(std::unexpected("invalid argument `rgba`")));
  // Three bytes are no image. Only the failure is checked, leaving the wording of the decoder's
  // message open.
  EXPECT_FALSE(call(shell_, "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}).result);
  EXPECT_EQ(call(shell_, "plugin:image|from_path", {{"path", "/nonexistent/icon.png"}}),
            Answered(std::unexpected("No such file or directory (os error 2)")));

  // A menu handle is not an image.
  json menu = value(call(shell_, "plugin:menu|new", {{"kind", "Menu"}}));
  EXPECT_EQ(call(shell_, "plugin:image|size", {{"rid", menu[0]}}),
            Answered(std::unexpected("resource id invalid")));
}

// A shell with the windows "main" and "other", each with its web view; `admit` checks calls.
class PageEvents : public ::testing::Test {
 protected:
  // Takes the place of SetUp because each test brings its own admission check. It must be called
  // before anything else, since calls and events need a running shell.
  void start(AdmitFn admit) {
    for (Plugin& p : core_plugins()) shell_.add_plugin(std::move(p));
    AppSpec s = spec();
    // A copy of "main" that differs only in its label, which is what keeps the two apart as
    // callers and event targets.
    WindowSpec other = s.windows[0];
    other.label = "other";
    s.windows.push_back(other);
    s.admit = std::move(admit);
    ASSERT_TRUE(shell_.run(s).has_value());
  }
  // Returns the listener id from the answer; deliveries carry it, and unlisten needs it. `handler`
  // is the page's own number and comes back unchanged in each delivery.
  json listen(const Caller& caller, const std::string& event, json target, int handler) {
    return value(call(shell_, "plugin:event|listen",
                      {{"event", event}, {"target", target}, {"handler", handler}}, caller));
  }
  // The deliveries since the last look, as [web view, event, listener id, handler, payload].
  json delivered() {
    // The shell's list keeps growing from the start of the test, so `seen_` marks how far it has
    // been read. Each look uses up what it returns; an event that is not looked at would turn up
    // in the next comparison.
    json out = json::array();
    auto all = shell_.delivered();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const EventDelivery& d = all[i];
      out.push_back({d.webview, d.event, d.id, d.handler, d.payload});
    }
    seen_ = all.size();
    return out;
  }
  HeadlessShell shell_{{"jorv"}};
  std::size_t seen_ = 0;
  const json any_ = {{"kind", "Any"}};
  const json main_window_ = {{"kind", "Window"}, {"label", "main"}};
};

TEST_F(PageEvents, ReachOnlyTheWebViewsThatListen) {
  // With an empty admission function neither window is refused, so this test is about routing
  // alone.
  start(nullptr);
  const Caller other_page{"app://localhost/index.html", "other"};
  json id = listen(kMainPage, "ping", any_, 7);

  ASSERT_TRUE(shell_.emit("ping", {{"n", 1}}));
  EXPECT_EQ(delivered(), json::array({{"main", "ping", id, 7, {{"n", 1}}}}));
  ASSERT_TRUE(shell_.emit("pong", nullptr));
  EXPECT_EQ(delivered(), json::array()) << "no web view listens for pong";

  // The page's own emissions take the same road; a target narrows them.
  json other_id = listen(other_page, "ping", {{"kind", "Window"}, {"label", "other"}}, 1);
  // The emission names no target, so both listeners get it, each with its own id and handler
  // number.
  EXPECT_EQ(value(call(shell_, "plugin:event|emit", {{"event", "ping"}, {"payload", 2}})), json());
  EXPECT_EQ(delivered(),
            json::array({{"main", "ping", id, 7, 2}, {"other", "ping", other_id, 1, 2}}));
  // Aimed at the window "main", the event still reaches the listener that accepts any target, but
  // not the one bound to the window "other".
  EXPECT_EQ(value(call(shell_, "plugin:event|emit_to",
                       {{"target", main_window_}, {"event", "ping"}, {"payload", 3}})),
            json());
  EXPECT_EQ(delivered(), json::array({{"main", "ping", id, 7, 3}}));

  // A web view removes only its own listeners; a page that is replaced loses all of its own.
  EXPECT_EQ(value(call(shell_, "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}},
                       other_page)),
            json());
  // Unlistening answers null both times, so the answer does not tell whether a listener was
  // removed; the emission that follows shows who is left.
  EXPECT_EQ(value(call(shell_, "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}})),
            json());
  ASSERT_TRUE(shell_.emit("ping", 4));
  EXPECT_EQ(delivered(), json::array({{"other", "ping", other_id, 1, 4}}));
  // Called directly, in place of a page being replaced. After this no listener for "ping" remains.
  shell_.event_listeners().forget("other");
  ASSERT_TRUE(shell_.emit("ping", 5));
  EXPECT_EQ(delivered(), json::array());

  // Malformed subscriptions add nothing.
  struct Case {
    json args;
    Answered expected;
  };
  // Each case spoils one argument and leaves the others valid, so the message points at the check
  // that refused it.
  const Case cases[] = {
      {{{"event", "ping"}, {"target", any_}},
       std::unexpected("missing or invalid argument `handler`")},
      {{{"event", "ping"}, {"target", {{"kind", "Planet"}}}, {"handler", 1}},
       std::unexpected("unknown event target kind `Planet`")},
      {{{"event", "ping"}, {"target", {{"kind", "Window"}}}, {"handler", 1}},
       std::unexpected("the event target needs a `label`")},
      {{{"event", ""}, {"target", any_}, {"handler", 1}},
       std::unexpected("the event name is empty")},
      {{{"target", any_}, {"handler", 1}}, std::unexpected("missing or invalid argument `event`")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(shell_, "plugin:event|listen", c.args), c.expected) << c.args;
  }
  // The earlier listeners are gone by now, so a delivery here could come only from one of the
  // malformed subscriptions.
  ASSERT_TRUE(shell_.emit("ping", 6));
  EXPECT_EQ(delivered(), json::array());
}

TEST_F(PageEvents, TheGrantDecidesWhoMayListenAndFocusGoesToItsWindow) {
  // Shared, because the admission function keeps its own reference and the shell may call it for
  // as long as it holds that function.
  auto grants = std::make_shared<config::GrantTable>(config::make_grant_table());
  start([grants](std::string_view name, const Caller& caller, const json& args) -> Result {
    return config::admit_shell_call(
        *grants, name, {caller.page_url, caller.window_label, caller.window_label}, args);
  });
  // What the page subscribes to at start.
  json updates = listen(kMainPage, "check-for-updates", any_, 1);
  json gained = listen(kMainPage, kFocusGainedEvent, main_window_, 2);
  json lost = listen(kMainPage, kFocusLostEvent, main_window_, 3);

  // A window outside the grant cannot listen, so nothing reaches it.
  EXPECT_EQ(call(shell_, "plugin:event|listen",
                 {{"event", "check-for-updates"}, {"target", any_}, {"handler", 1}},
                 {"app://localhost/index.html", "other"}),
            Answered(std::unexpected(
                std::string(R"(plugin:event|listen not allowed on window "other")"))));
  ASSERT_TRUE(shell_.emit("check-for-updates", nullptr));
  EXPECT_EQ(delivered(), json::array({{"main", "check-for-updates", updates, 1, nullptr}}));

  // Focus changes of "main" reach its listeners; those of another window do not.
  shell_.user_focus("main", true);
  shell_.user_focus("other", true);
  shell_.user_focus("main", false);
  EXPECT_EQ(delivered(), json::array({{"main", kFocusGainedEvent, gained, 2, nullptr},
                                      {"main", kFocusLostEvent, lost, 3, nullptr}}));
  // The one recorded emission is "check-for-updates" from above; the focus events are delivered
  // without being counted here.
  EXPECT_TRUE(shell_.emitted().size() == 1) << "focus events are the shell's, not the program's";

  EXPECT_EQ(value(call(shell_, "plugin:event|unlisten",
                       {{"event", kFocusGainedEvent}, {"eventId", gained}})),
            json());
  // Only the focus-gained listener was removed. The focus-lost one still stands, but this change
  // does not concern it.
  shell_.user_focus("main", true);
  EXPECT_EQ(delivered(), json::array());
}

}  // namespace
}  // namespace jorv::shell
