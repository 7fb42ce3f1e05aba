// Serving a folder's index and files to a peer that pulls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/folder/folder.h"
#include "core/sync/serve.h"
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

}  // namespace

Status sendFile(ServeHost& host, session& s, FolderState& f, const std::string& rel) {
  auto found = f.servedFile(rel);
  if (!found) return replyErr(s, "no such file");
  const Entry& e = *found;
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
    s.stream().setWriteDeadline(Clock::now() + host.syncTimings().fileWrite);
    QM_TRY(s.w.write(buf.get(), static_cast<size_t>(r)));
    left -= r;
  }
  // A client that asks ahead has its next request here already: answering
  // it first lets several small files share one write.
  if (s.r.buffered() > 0) return ok();
  return s.w.flush();
}

void serveSync(ServeHost& host, session& s) {
  for (;;) {
    s.stream().setDeadline(Clock::now() + host.syncTimings().syncIdle);
    auto m = s.read();
    if (!m) return;
    if (m->T == "bye") return;
    // A failed "err" reply is not checked: the next read ends the loop.
    if (m->T == "get") {
      auto f = host.servedFolder(s.peer, m->F);
      if (!f || !safeRel(m->P)) {
        (void)replyErr(s, "unknown file");
        continue;
      }
      if (auto r = sendFile(host, s, *f, m->P); !r) return;
      continue;
    }
    if (m->T == "index") {
      auto f = host.servedFolder(s.peer, m->F);
      if (!f) {
        (void)replyErr(s, "unknown folder");
        continue;
      }
      if (m->After) {
        // Encoded straight from the folder's entries, under its lock.
        IndexReplyText text;
        bool more = f->servedPage(*m->After, s.timings.indexPage, kIndexPageBytes,
                                  [&](const std::string& rel, const Entry& e) { text.add(rel, e); });
        if (!writeMsgText(s.w, std::move(text).finish(more))) return;
        continue;
      }
      Msg reply;
      reply.T = "index";
      reply.Files = f->servedIndex();  // a client that does not page
      if (!s.write(reply)) return;
      continue;
    }
    (void)replyErr(s, "unknown request");
  }
}

}  // namespace qm
