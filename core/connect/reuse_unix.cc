#include "platform/io/tcp.h"

namespace qm {

Status reuseAddr(int fd);  // declared in core/connect/lan.h

// Several instances on one host (AnyPorts, tests, a second user) all receive
// the beacons sent to the shared beacon port.
Status reuseAddr(int fd) { return setReuseAddr(fd); }

}  // namespace qm
