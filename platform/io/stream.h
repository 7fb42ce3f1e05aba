// Reader and Writer: the narrow byte interfaces that file transfers use, so a
// folder can receive bytes without knowing the protocol that carries them.
#pragma once

#include <cstddef>

#include "platform/base/error.h"

namespace qm {

// A source of bytes. read blocks until at least one byte is there (n > 0);
// the end of the stream is errEOF, never a zero-byte success.
class Reader {
public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

class Writer {
public:
  virtual ~Writer() = default;
  virtual Status write(const void* buf, size_t n) = 0;
  virtual Status flush() { return ok(); }
};

}  // namespace qm
