// Windows only: the job that takes every child down with the program.
#pragma once

namespace castrel::platform::detail {

// The kill-on-close job once killChildrenOnExit has made it (a HANDLE); null
// before, or when none could be made.
void* childJob();

}  // namespace castrel::platform::detail
