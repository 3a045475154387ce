#pragma once
// The menu-bar icon of the GTK backend: a StatusNotifierItem with its menu exported over D-Bus,
// and the XEmbed status icon while no StatusNotifierWatcher shows the item. Both report their
// clicks the same way: a left, middle or right click arrives as a press and a release, and the
// menu opens on a right click (and on a left click when the icon asks for it).
//
// Thread safety: main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

typedef struct _GtkAccelGroup GtkAccelGroup;

namespace jorv::shell::gtk {

struct TrayCallbacks {
  std::function<void(const TrayIconEvent&)> icon_event;
  std::function<void(const std::string& id)> menu_item;
};

// Which icon the desktop is shown.
enum class TrayBackend { none, status_notifier, status_icon };

class Tray {
 public:
  // `id` names the item on the bus (the application identifier) and, with "-symbolic", its
  // symbolic icon.
  static std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec,
                                                                  const std::string& id,
                                                                  TrayCallbacks callbacks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayBackend backend() const;

  // The menu items' shortcuts, which a window that adds this group answers as the items do.
  GtkAccelGroup* accelerators() const;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A template image is a mask: every pixel takes `colour` (RGB) and keeps its own alpha.
Image tint_template(const Image& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// A menu accelerator such as "cmd+q" as a GTK key and modifiers; the macOS Command key is the
// Control key here, as the desktop's own Quit and Copy shortcuts have it. Nothing for a text that
// names an unknown key or modifier.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;  // GdkModifierType bits
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace jorv::shell::gtk
