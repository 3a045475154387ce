// jorv-asset-index-gen <web build folder> <output .cpp> [function name]
// Writes the embedded asset index of the folder as C++ source.

#include <cstdio>
#include <fstream>
#include <string>

#include "config/generator/generator.h"

// Runs read_folder, build_index and emit_source in turn and stops at the first failure, returning
// 2 for a wrong argument count and 1 for a failed step.
int main(int argc, char** argv) {
  using namespace jorv::config::generator;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <web build folder> <output .cpp> [function name]\n", argv[0]);
    return 2;
  }
  // Pasted unchanged into the generated source, so it must be a valid C++ identifier; the default
  // matches the declaration in config/embedded_assets.h.
  const std::string function_name = argc == 4 ? argv[3] : "embedded_asset_index";
  auto files = read_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "jorv-asset-index-gen: %s\n", files.error().c_str());
    return 1;
  }
  auto index = build_index(std::move(*files));
  if (!index) {
    std::fprintf(stderr, "jorv-asset-index-gen: %s: %s\n", argv[1], index.error().c_str());
    return 1;
  }
  const std::string source = emit_source(**index, function_name);

  // Writing beside the target and renaming last means a failed write leaves an earlier output
  // untouched.
  const std::string temp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << source;
    // Flushing first brings out errors still hidden in the buffer; an earlier failed write also
    // shows here.
    if (!out.flush()) {
      std::fprintf(stderr, "jorv-asset-index-gen: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::perror("jorv-asset-index-gen: rename");
    return 1;
  }
  return 0;
}
