#include "platform/descriptors.hpp"

namespace castrel::platform {

// Sockets and handles are not counted against a per-process descriptor limit.
void raiseDescriptorLimit() {}

std::optional<std::size_t> descriptorsLeft() { return std::nullopt; }

}  // namespace castrel::platform
