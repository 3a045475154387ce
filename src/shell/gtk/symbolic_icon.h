#pragma once
// The menu-bar icon as a symbolic icon on disk. Panels look an icon up by name in a folder (the
// item's IconThemePath) and recolour an icon whose name ends in "-symbolic" to their own text
// colour, so the SVG is written into a private folder of ours, which lives as long as the icon.
//
// Thread safety: none needed; made and dropped on the main thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace jorv::shell::gtk {

class SymbolicIcon {
 public:
  // Writes `svg` as "<name>.svg" into a new folder that only this user can enter, in the user's
  // runtime folder; `name` must end in "-symbolic" and hold no "/".
  static std::expected<std::unique_ptr<SymbolicIcon>, std::string> create(std::string name,
                                                                          std::string_view svg);
  // Removes the file and the folder.
  ~SymbolicIcon();
  SymbolicIcon(const SymbolicIcon&) = delete;
  SymbolicIcon& operator=(const SymbolicIcon&) = delete;

  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }

 private:
  SymbolicIcon(std::string name, std::string folder)
      : name_(std::move(name)), folder_(std::move(folder)) {}
  std::string name_;
  std::string folder_;
};

}  // namespace jorv::shell::gtk
