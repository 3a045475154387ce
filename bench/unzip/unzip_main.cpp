// Unpacks a ZIP archive into an existing folder with the program's own unpacker:
//   jorv_unzip ARCHIVE FOLDER
#include <cstdio>

#include "support/archive/zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
    return 2;
  }
  auto done = jorv::archive::unpack_zip(argv[1], argv[2]);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
