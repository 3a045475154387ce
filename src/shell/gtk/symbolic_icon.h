#pragma once
// The menu-bar icon as a symbolic icon on disk. Panels look an icon up by name in a folder (the
// item's IconThemePath) and recolour an icon whose name ends in "-symbolic" to their own text
// colour, so the SVG is written into a private folder of ours, which lives as long as the icon.
// Making one first removes the folders that killed runs left behind.
//
// Thread safety: none needed; made and dropped on the main thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/fs/fs.h"

namespace jorv::shell::gtk {

class SymbolicIcon {
 public:
  // Writes `svg` as "<name>.svg" into a new folder that only this user can enter, in the user's
  // runtime folder, locked while it lives; `name` must end in "-symbolic" and hold no "/".
  static std::expected<std::unique_ptr<SymbolicIcon>, std::string> create(std::string name,
                                                                          std::string_view svg);
  // Removes the file and the folder.
  ~SymbolicIcon();
  SymbolicIcon(const SymbolicIcon&) = delete;
  SymbolicIcon& operator=(const SymbolicIcon&) = delete;

  const std::string& name() const { return name_; }
  std::string folder() const { return folder_.path.string(); }

 private:
  SymbolicIcon(std::string name, fs::PrivateDir folder)
      : name_(std::move(name)), folder_(std::move(folder)) {}
  std::string name_;
  fs::PrivateDir folder_;
};

}  // namespace jorv::shell::gtk
