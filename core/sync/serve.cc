// Serving a folder's index and files to a peer that pulls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm {

namespace {

constexpr size_t kFileChunk = 256u << 10;

Status replyErr(session& s, const std::string& text) {
  Msg m;
  m.T = "err";
  m.Err = text;
  return s.write(m);
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The index as peers see it: files this device holds only as "away" are left
// out, since it cannot send them.
FileMap servedIndex(FolderState& f) {
  FileMap out;
  auto lk = f.lock();
  auto& away = f.awayLocked();
  for (const auto& [rel, e] : f.filesLocked())
    if (!away.count(rel)) out.emplace(rel, e);
  return out;
}

}  // namespace

qm::Status Engine::sendFile(session& s, FolderState& f, const std::string& rel) {
  Entry e;
  {
    auto lk = f.lock();
    auto it = f.filesLocked().find(rel);
    if (it == f.filesLocked().end() || it->second.Deleted || it->second.Dir ||
        f.awayLocked().count(rel))
      return replyErr(s, "no such file");
    e = it->second;
  }
  std::string abs = joinPath(f.folder().Path, rel);
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return replyErr(s, "cannot read file");
  // O_NOFOLLOW: the path may have become a link since the lstat.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return replyErr(s, "cannot read file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return replyErr(s, "cannot read file");
  if (st.st_size != e.Size || !sameTime(mtimeNs(st), e.MTime)) {
    f.requestScan();
    return replyErr(s, "file changed, try again");
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Msg m;
  m.T = "file";
  m.Size = st.st_size;
  m.MTime = e.MTime;
  m.Origin = e.Origin;
  QM_TRY(bufferMsg(s.w, m));
  std::unique_ptr<char[]> buf(new char[kFileChunk]);
  int64_t left = st.st_size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kFileChunk)));
    ssize_t r = ::read(fd, buf.get(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("short read");
    s.stream().setWriteDeadline(Clock::now() + timings.fileWrite);
    QM_TRY(s.w.write(buf.get(), static_cast<size_t>(r)));
    left -= r;
  }
  // A client that asks ahead has its next request here already: answering
  // it first lets several small files share one write.
  if (s.r.buffered() > 0) return ok();
  return s.w.flush();
}

void Engine::serveSync(session& s) {
  for (;;) {
    s.stream().setDeadline(Clock::now() + timings.syncIdle);
    auto m = s.read();
    if (!m) return;
    if (m->T == "bye") return;
    if (m->T == "get") {
      std::shared_ptr<FolderState> f;
      {
        std::lock_guard lk(mu);
        auto it = folders.find(m->F);
        if (it != folders.end()) f = it->second;
      }
      if (!f || !safeRel(m->P)) {
        if (!replyErr(s, "unknown file")) return;
        continue;
      }
      if (auto r = sendFile(s, *f, m->P); !r) return;
      continue;
    }
    if (m->T == "index") {
      std::shared_ptr<FolderState> f;
      {
        std::lock_guard lk(mu);
        auto it = folders.find(m->F);
        if (it != folders.end()) f = it->second;
      }
      if (!f) {
        if (!replyErr(s, "unknown folder")) return;
        continue;
      }
      Msg reply;
      reply.T = "index";
      reply.Files = servedIndex(*f);
      if (!s.write(reply)) return;
      continue;
    }
    if (!replyErr(s, "unknown request")) return;
  }
}

}  // namespace qm
