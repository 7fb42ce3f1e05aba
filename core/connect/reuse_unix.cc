#include <sys/socket.h>

#include "platform/base/error.h"

namespace qm {

Status reuseAddr(int fd);  // declared in core/connect/lan.h

// Several instances on one host (AnyPorts, tests, a second user) all receive
// the beacons sent to the shared beacon port.
Status reuseAddr(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(errnoError("setsockopt SO_REUSEADDR"));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(errnoError("setsockopt SO_REUSEPORT"));
  return ok();
}

}  // namespace qm
