// Preloaded into a test process (LD_PRELOAD): records every change it makes to
// files and folders under QK_OPLOG_ROOT (creations, writes, truncations,
// flushes, renames, links, removals) into the binary log QK_OPLOG, so that the
// power-cut test can rebuild what a cut at any moment could leave on disk.
// Each call goes to the real function first; only calls that succeeded are
// recorded. See oplog.h for the record format.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/powercut/oplog.h"

namespace {

using qk::transfer::powercut::OpKind;

// Every interposed call holds this mutex across the real call and its record, so records keep the
// order in which the calls completed.
pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
int logFd = -1;
// root being non-null marks init as done, whether or not the log could be opened.
std::string* root = nullptr;
constexpr int kMaxFd = 4096;
std::string* fdPath[kMaxFd];  // the path each recorded descriptor was opened with

template <class F>
F realFn(const char* name) {
  // RTLD_NEXT finds the next definition after this library, normally libc's, so the shim's own
  // symbols are skipped.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Raw writes, so that logging never comes back through the interposed write.
void rawWrite(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // A partial write continues from where it stopped, and EINTR retries.
    long w = syscall(SYS_write, logFd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::abort();  // a record lost would make the test reason about a wrong history
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
}

bool init() {
  // The body runs once; later calls only report whether the log opened.
  if (root) return logFd >= 0;
  const char* r = getenv("QK_OPLOG_ROOT");
  const char* l = getenv("QK_OPLOG");
  root = new std::string(r ? r : "");
  if (!r || !l) return false;
  // The raw syscall avoids re-entering the interposed openat. O_CLOEXEC keeps the log descriptor
  // out of programs this process execs.
  logFd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  return logFd >= 0;
}

// The root itself counts: flushing it makes its new entries last.
bool isWatched(const std::string& path) {
  // Example with root /r: /r and /r/a match, but /rx does not, because the next character must be
  // a slash.
  return path.compare(0, root->size(), *root) == 0 && (path.size() == root->size() || path[root->size()] == '/');
}

// The absolute path of a name relative to dirfd.
std::string resolve(int dirfd, const char* name) {
  // For a directory descriptor, the path remembered at open is used when there is one; otherwise
  // the /proc link is read.
  if (name[0] == '/') return name;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return name;
    base = buf;
  } else if (dirfd >= 0 && dirfd < kMaxFd && fdPath[dirfd]) {
    base = *fdPath[dirfd];
  } else {
    char link[64], buf[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, buf, sizeof buf);
    // readlink adds no terminator, so n bounds the copy.
    if (n <= 0) return name;
    base.assign(buf, static_cast<size_t>(n));
  }
  return base + "/" + name;
}

void record(OpKind kind, const std::string& path, const std::string& path2 = "", int64_t off = 0,
            const void* data = nullptr, uint32_t len = 0) {
  // The caller holds mu, so a record's pieces are not interleaved with another thread's writes.
  uint8_t k = static_cast<uint8_t>(kind);
  uint32_t l1 = static_cast<uint32_t>(path.size()), l2 = static_cast<uint32_t>(path2.size());
  rawWrite(&k, 1);
  rawWrite(&l1, 4);
  rawWrite(path.data(), l1);
  rawWrite(&l2, 4);
  rawWrite(path2.data(), l2);
  rawWrite(&off, 8);
  rawWrite(&len, 4);
  // With len 0, only the length field is written.
  if (len) rawWrite(data, len);
}

// Runs the real call; when it succeeded on a watched path, records it.
struct Lock {
  Lock() { pthread_mutex_lock(&mu); }
  ~Lock() { pthread_mutex_unlock(&mu); }
};

const std::string* pathOf(int fd) { return fd >= 0 && fd < kMaxFd ? fdPath[fd] : nullptr; }

// Every open variant comes here; plain opens pass AT_FDCWD, so openat serves as the real call for
// all of them.
int opened(int dirfd, const char* name, int flags, mode_t mode, int (*real)(int, const char*, int, ...)) {
  Lock lock;
  if (!init()) return real(dirfd, name, flags, mode);
  std::string path = resolve(dirfd, name);
  bool watched = isWatched(path);
  struct stat st;
  // The stat before the call tells an O_CREAT open that made a new file from one that opened an
  // existing file; only a new file is logged as kCreate.
  bool existed = watched && (flags & O_CREAT) && fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
  int fd = real(dirfd, name, flags, mode);
  if (fd < 0 || !watched) return fd;
  if ((flags & O_CREAT) && !existed) {
    record(OpKind::kCreate, path);
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    record(OpKind::kTruncate, path);
  }
  // The path is kept by descriptor number so that later writes and syncs know their file; a stale
  // entry from a reused number is replaced.
  if (fd < kMaxFd) {
    delete fdPath[fd];
    fdPath[fd] = new std::string(path);
  }
  return fd;
}

using OpenAt = int (*)(int, const char*, int, ...);

// The mode argument is only present with O_CREAT or O_TMPFILE, so it is read only then.
mode_t modeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {

// Called by a test driver (declared weak there) to put a note into the log.
__attribute__((visibility("default"))) void qk_oplog_mark(const char* text) {
  Lock lock;
  // A mark's text travels as the path, which ReadOpLog leaves unchanged.
  if (init()) record(OpKind::kMark, text);
}

int open(const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return opened(AT_FDCWD, name, flags, mode, realFn<OpenAt>("openat"));
}
int open64(const char* name, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return opened(dirfd, name, flags, mode, realFn<OpenAt>("openat"));
}
int openat64(int dirfd, const char* name, int flags, ...) __attribute__((alias("openat")));

int __open_2(const char* name, int flags) { return opened(AT_FDCWD, name, flags, 0, realFn<OpenAt>("openat")); }
int __open64_2(const char* name, int flags) { return opened(AT_FDCWD, name, flags, 0, realFn<OpenAt>("openat")); }
int creat(const char* name, mode_t mode) {
  // creat is an open with these flags, so a new file is logged as kCreate and an existing one as
  // kTruncate.
  return opened(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC, mode, realFn<OpenAt>("openat"));
}

int close(int fd) {
  Lock lock;
  // The entry is dropped before the real close, so a reused number cannot inherit the old path.
  if (fd >= 0 && fd < kMaxFd && fdPath[fd]) {
    delete fdPath[fd];
    fdPath[fd] = nullptr;
  }
  return realFn<int (*)(int)>("close")(fd);
}

ssize_t write(int fd, const void* data, size_t n) {
  Lock lock;
  auto real = realFn<ssize_t (*)(int, const void*, size_t)>("write");
  const std::string* path = pathOf(fd);
  if (!path) return real(fd, data, n);
  off_t off;
  // With O_APPEND the kernel writes at the current end, so the file size before the write is the
  // offset, not the file position.
  if (fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat st;
    off = fstat(fd, &st) == 0 ? st.st_size : 0;
  } else {
    // Read before the write moves the position.
    off = lseek(fd, 0, SEEK_CUR);
  }
  ssize_t w = real(fd, data, n);
  // Only the bytes actually written are logged; a short write records just what landed.
  if (w > 0) record(OpKind::kWrite, *path, "", off, data, static_cast<uint32_t>(w));
  return w;
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t off) {
  Lock lock;
  ssize_t w = realFn<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, n, off);
  // pwrite names its own offset and leaves the position alone, so the argument is logged directly.
  if (const std::string* path = pathOf(fd); path && w > 0) {
    record(OpKind::kWrite, *path, "", off, data, static_cast<uint32_t>(w));
  }
  return w;
}
ssize_t pwrite64(int fd, const void* data, size_t n, off_t off) __attribute__((alias("pwrite")));

int ftruncate(int fd, off_t len) {
  Lock lock;
  int r = realFn<int (*)(int, off_t)>("ftruncate")(fd, len);
  // The offset field carries the new length.
  if (const std::string* path = pathOf(fd); path && r == 0) record(OpKind::kTruncate, *path, "", len);
  return r;
}
int ftruncate64(int fd, off_t len) __attribute__((alias("ftruncate")));

int truncate(const char* name, off_t len) {
  Lock lock;
  int r = realFn<int (*)(const char*, off_t)>("truncate")(name, len);
  // truncate works by name, so the path is resolved here rather than taken from fdPath.
  if (r == 0 && init()) {
    std::string path = resolve(AT_FDCWD, name);
    if (isWatched(path)) record(OpKind::kTruncate, path, "", len);
  }
  return r;
}
int truncate64(const char* name, off_t len) __attribute__((alias("truncate")));

static int synced(int fd, int r) {
  // A folder opened under the root also has an fdPath entry, so syncing it is logged; in the
  // model, that is what makes its new names durable.
  if (const std::string* path = pathOf(fd); path && r == 0) record(OpKind::kSync, *path);
  return r;
}
int fsync(int fd) {
  Lock lock;
  return synced(fd, realFn<int (*)(int)>("fsync")(fd));
}
int fdatasync(int fd) {
  Lock lock;
  return synced(fd, realFn<int (*)(int)>("fdatasync")(fd));
}

// r is the real call's result; nothing is resolved or logged unless it succeeded.
static int named2(OpKind kind, int fd1, const char* a, int fd2, const char* b, int r) {
  if (r != 0 || !init()) return r;
  std::string from = resolve(fd1, a), to = resolve(fd2, b);
  // The operation is logged when either side is under the root, so a move into or out of it is
  // logged with the outside path left absolute.
  if (isWatched(from) || isWatched(to)) record(kind, from, to);
  return r;
}
int rename(const char* a, const char* b) {
  Lock lock;
  return named2(OpKind::kRename, AT_FDCWD, a, AT_FDCWD, b, realFn<int (*)(const char*, const char*)>("rename")(a, b));
}
int renameat(int fa, const char* a, int fb, const char* b) {
  Lock lock;
  return named2(OpKind::kRename, fa, a, fb, b,
                realFn<int (*)(int, const char*, int, const char*)>("renameat")(fa, a, fb, b));
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  Lock lock;
  return named2(OpKind::kRename, fa, a, fb, b,
                realFn<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fa, a, fb, b, flags));
}
int link(const char* a, const char* b) {
  Lock lock;
  return named2(OpKind::kLink, AT_FDCWD, a, AT_FDCWD, b, realFn<int (*)(const char*, const char*)>("link")(a, b));
}
int linkat(int fa, const char* a, int fb, const char* b, int flags) {
  Lock lock;
  return named2(OpKind::kLink, fa, a, fb, b,
                realFn<int (*)(int, const char*, int, const char*, int)>("linkat")(fa, a, fb, b, flags));
}

static int named(OpKind kind, int fd, const char* name, int r) {
  if (r != 0 || !init()) return r;
  std::string path = resolve(fd, name);
  if (isWatched(path)) record(kind, path);
  return r;
}
int unlink(const char* name) {
  Lock lock;
  return named(OpKind::kUnlink, AT_FDCWD, name, realFn<int (*)(const char*)>("unlink")(name));
}
int unlinkat(int fd, const char* name, int flags) {
  Lock lock;
  // unlinkat with AT_REMOVEDIR removes a folder, so it is logged as kRmdir.
  return named((flags & AT_REMOVEDIR) ? OpKind::kRmdir : OpKind::kUnlink, fd, name,
               realFn<int (*)(int, const char*, int)>("unlinkat")(fd, name, flags));
}
int rmdir(const char* name) {
  Lock lock;
  return named(OpKind::kRmdir, AT_FDCWD, name, realFn<int (*)(const char*)>("rmdir")(name));
}
int mkdir(const char* name, mode_t mode) {
  Lock lock;
  // mkdir creates no descriptor, so only the name is logged; the folder gets an fdPath entry only
  // once it is opened.
  return named(OpKind::kMkdir, AT_FDCWD, name, realFn<int (*)(const char*, mode_t)>("mkdir")(name, mode));
}
int mkdirat(int fd, const char* name, mode_t mode) {
  Lock lock;
  return named(OpKind::kMkdir, fd, name, realFn<int (*)(int, const char*, mode_t)>("mkdirat")(fd, name, mode));
}

}  // extern "C"
