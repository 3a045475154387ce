#include "operations/collection/stop.h"

#include <atomic>

namespace jorv::operations {
namespace {

// Process-wide by nature: quitting ends every collection of the process.
std::atomic<bool> stopping{false};

}  // namespace

void request_collections_stop() { stopping.store(true, std::memory_order_release); }

bool collections_stopping() { return stopping.load(std::memory_order_acquire); }

}  // namespace jorv::operations
