// POSIX implementation of the platform layer (Linux and other Unix systems).
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

int sockets_startup() { return 0; }

void sleep_ms(uint32_t ms) {
  struct timespec request;
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  struct timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// The monotonic clock counted in units of 100 ns (10 MHz), the usual rate of
// such counters elsewhere: a spin of 10000 counts then lasts 1 ms, long
// enough for a clock measurement that the serialising instructions do not
// disturb.
const uint64_t kCounterHz = 10000000ULL;

int counter_frequency(uint64_t* hz) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  *hz = kCounterHz;
  return 0;
}

uint64_t counter_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kCounterHz +
         static_cast<uint64_t>(now.tv_nsec) / (1000000000ULL / kCounterHz);
}

int logical_processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  if (n > INT_MAX) return INT_MAX;
  return static_cast<int>(n);
}

int file_size(const std::string& path, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

namespace {

// The size of the directory open as `fd`, which this takes over. Returns
// false when it cannot be read.
bool directory_size_of(int fd, double* bytes) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  double size = 0.0;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_REG || type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        size += static_cast<double>(st.st_size);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      type = DT_DIR;
    }
    // Links and special files are not counted.
    if (type != DT_DIR) continue;
    int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    double inside = 0.0;
    if (directory_size_of(child, &inside)) size += inside;
  }
  closedir(dir);
  *bytes = size;
  return true;
}

}  // namespace

int directory_size(const std::string& path, double* bytes) {
  *bytes = 0.0;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return directory_size_of(fd, bytes) ? 0 : -1;
}

namespace {
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

int file_stamp(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  stamp->valid = true;
  stamp->path = path;
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<int64_t>(st.st_size);
  stamp->modified_ns = nanoseconds(st.st_mtim);
  stamp->changed_ns = nanoseconds(st.st_ctim);
  return 0;
}

bool same_file(const FileStamp& a, const FileStamp& b) {
  return a.valid && b.valid && a.path == b.path && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

int64_t wall_clock_ns() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

int working_directory(std::string* dir) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof(buffer))) return -1;
  *dir = buffer;
  return 0;
}

int run_program(const char* command) {
  int status = system(command);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int replace_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int truncate_file(const std::string& path, int64_t size) {
  return truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

static_assert(sizeof(sigset_t) <= 256, "room for a signal mask");

TimerSignalBlock::TimerSignalBlock() {
  sigset_t timer;
  sigemptyset(&timer);
  sigaddset(&timer, SIGALRM);
  blocked_ = pthread_sigmask(SIG_BLOCK, &timer, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

TimerSignalBlock::~TimerSignalBlock() {
  if (blocked_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

void release_free_memory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory for later requests, beyond its mapped blocks:
  // whole free pages go back, wherever they lie in its heaps.
  malloc_trim(0);
#endif
}

int process_id() { return static_cast<int>(getpid()); }

int sync_file(FILE* f) { return fsync(fileno(f)) == 0 ? 0 : -1; }

int sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int result = fsync(fd);
  close(fd);
  return result == 0 ? 0 : -1;
}

}  // namespace platform
