// The process's share of open descriptors (files, sockets, pipes).
#pragma once

#include <cstddef>
#include <optional>

namespace castrel::platform {

// Raises this process's soft limit on open descriptors to its hard limit
// (Linux), so that connections, children and saves share all the system
// allows. Elsewhere it does nothing.
void raiseDescriptorLimit();

// How many more descriptors this process may open now; nothing where the
// system sets no per-process limit of that kind (Windows).
std::optional<std::size_t> descriptorsLeft();

}  // namespace castrel::platform
