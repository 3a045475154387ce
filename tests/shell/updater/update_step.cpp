// One step of a self-update in a process of its own, for tests that kill it part-way:
//   update-step install-bundle <bundle> <package file>
//   update-step install-executable <executable> <package file>
//   update-step start <target> bundle|executable   (what a start does before anything else)

#include <iostream>
#include <string>

#include "shell/updater/install.h"
#include "support/fs/fs.h"

int main(int argc, char** argv) {
  using namespace jorv;
  if (argc < 4) {
    std::cerr << "usage: update-step install-bundle|install-executable|start <target> <arg>\n";
    return 2;
  }
  const std::string step = argv[1];
  const std::filesystem::path target = argv[2];
  if (step == "start") {
    shell::updater::recover_interrupted_update(
        target, std::string(argv[3]) == "bundle" ? shell::updater::InstallKind::bundle
                                                 : shell::updater::InstallKind::executable);
    return 0;
  }
  auto package = fs::read_bytes(argv[3]);
  if (!package) {
    std::cerr << package.error() << "\n";
    return 1;
  }
  auto installed = step == "install-bundle" ? shell::updater::install_bundle(target, *package)
                                            : shell::updater::install_executable(target, *package);
  if (!installed) {
    std::cerr << installed.error() << "\n";
    return 1;
  }
  return 0;
}
