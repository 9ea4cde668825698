// Free loopback ports for test servers.
#pragma once

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
