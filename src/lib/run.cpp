#include "lib/run.h"

namespace jorv::lib {

int run(int, char**) { return 0; }

}  // namespace jorv::lib
