#pragma once
// The collection code lives in operations/collection/; this name stays for includes not yet moved.
#include "operations/collection/stop.h"  // IWYU pragma: export
