// The service host: start-up, serving and shutdown of the process.
#pragma once

namespace host {

// Runs the service from the environment until the first stop request.
// Start-up failures end the process with status 1 through the fatal
// logger; otherwise the process ends with status 0 from within Run().
[[noreturn]] void Run();

}  // namespace host
