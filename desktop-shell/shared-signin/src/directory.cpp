// The sign-in directory, the device lock and the sign-out mark.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "env.hpp"
#include "net.hpp"
#include "unicode.hpp"

namespace tovra::net {
namespace {

namespace fs = std::filesystem;

constexpr const char* lock_name = "device.lock";
constexpr const char* mark_name = "signed-out-at";
constexpr auto retry_pause = std::chrono::milliseconds(40);

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path temp_dir() {
  // An empty TMPDIR would make the directory relative to the working folder.
  if (auto tmpdir = non_empty(env::get("TMPDIR"))) return fs::path(*tmpdir);
  return fs::path("/tmp");
}

std::string dir_name_for_home(std::string_view home) {
  std::uint32_t h = 0x84222325u;
  for (char c : home) h = (h ^ static_cast<unsigned char>(c)) * 0x1b3u;
  char name[32];
  std::snprintf(name, sizeof name, "tovra-signin-%08x", h);
  return name;
}

// The directory came from the shared temporary folder, where anyone may have
// planted a link or a folder of their own under the expected name.
bool in_shared_temp(const fs::path& dir) {
  if (non_empty(env::get("TOVRA_SIGNIN_DIR")) || non_empty(env::get("XDG_RUNTIME_DIR"))) return false;
  return dir == signin_dir();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The caller saves errno first: building the text may change it.
std::string errno_text(int error, const std::string& what) { return what + ": " + std::strerror(error); }

// Like `mkdir -p` with mode 0777 less the mask; an existing folder is fine.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0777) == 0 || errno == EEXIST) continue;
    int error = errno;
    struct stat st;
    if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(errno_text(error, "cannot create " + built.string()));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    int error = errno;
    return std::unexpected(errno_text(error, "cannot open " + dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  return {};
}

struct OpenDir {
  Fd fd;
  bool shared;  // in the shared temporary folder: links are never followed
};

// The directory, opened so that every later step works inside it. In the
// shared temporary folder only a real folder of this user is accepted.
std::expected<OpenDir, std::string> open_dir(const fs::path& dir) {
  bool shared = in_shared_temp(dir);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
  OpenDir opened{Fd(::open(dir.c_str(), flags)), shared};
  if (!opened.fd.valid()) {
    int error = errno;
    return std::unexpected(errno_text(error, "cannot open " + dir.string()));
  }
  if (shared) {
    struct stat st;
    if (::fstat(opened.fd.get(), &st) != 0) {
      int error = errno;
      return std::unexpected(errno_text(error, "cannot inspect " + dir.string()));
    }
    if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  }
  return opened;
}

timespec real_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Removal { removed, not_stale, failed };

// Removes the lock file when it is the stale file seen before and still
// stale. Shells that found the same stale lock take turns through an advisory
// lock on the folder (dropped by the kernel if the holder dies), so none of
// them can remove a fresh lock that another one created after removing the
// stale one.
Removal remove_stale_lock(int dir_fd, const struct stat& seen, const WallClock& wall_clock) {
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) return Removal::failed;
  struct stat now_there;
  Removal result = Removal::not_stale;
  if (::fstatat(dir_fd, lock_name, &now_there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(seen, now_there) &&
      lock_age_is_stale(now_there.st_mtim, wall_clock())) {
    result = ::unlinkat(dir_fd, lock_name, 0) == 0 ? Removal::removed : Removal::failed;
  }
  ::flock(dir_fd, LOCK_UN);
  return result;
}

void write_pid(int fd) {
  std::string text = std::to_string(::getpid()) + "\n";
  // A failed write leaves an empty lock file, which locks just as well.
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
}

}  // namespace

fs::path signin_dir() {
  if (auto explicit_dir = non_empty(env::get("TOVRA_SIGNIN_DIR"))) return fs::path(*explicit_dir);
  fs::path base = non_empty(env::get("XDG_RUNTIME_DIR")) ? fs::path(*env::get("XDG_RUNTIME_DIR")) : temp_dir();
  std::string home = env::get_utf8("HOME").value_or("");
  return base / dir_name_for_home(home);
}

std::int64_t now_ms() {
  timespec now = real_time_now();
  if (now.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool lock_age_is_stale(timespec modified, timespec now) {
  std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) - modified.tv_sec;
  long nanoseconds = now.tv_nsec - modified.tv_nsec;
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += 1'000'000'000;
  }
  return seconds > 20 || (seconds == 20 && nanoseconds > 0);
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept : path(std::move(other.path)), held(other.held) {
  other.held = false;
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    path = std::move(other.path);
    held = other.held;
    other.held = false;
  }
  return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

void release_device_lock(DeviceLock& lock) {
  if (!lock.held) return;
  ::unlink(lock.path.c_str());
  lock.held = false;
}

std::expected<DeviceLock, LockError> acquire_device_lock(const fs::path& dir, std::chrono::nanoseconds timeout) {
  return acquire_device_lock(dir, timeout, real_time_now);
}

std::expected<DeviceLock, LockError> acquire_device_lock(const fs::path& dir, std::chrono::nanoseconds timeout,
                                                         const WallClock& wall_clock) {
  auto failed = [](std::string message) {
    return std::unexpected(LockError{LockError::Kind::failed, std::move(message)});
  };
  if (auto made = make_dirs(dir); !made) return failed(made.error());
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return failed(dir_fd.error());
  ::fchmod(dir_fd->fd.get(), 0700);  // a failure leaves the folder as it was

  const auto start = std::chrono::steady_clock::now();
  auto time_left = [&] { return std::chrono::steady_clock::now() - start < timeout; };
  for (;;) {
    Fd file(::openat(dir_fd->fd.get(), lock_name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
      write_pid(file.get());
      return DeviceLock(dir / lock_name, true);
    }
    int error = errno;
    if (error != EEXIST) return failed(errno_text(error, "cannot create " + (dir / lock_name).string()));

    struct stat st;
    if (::fstatat(dir_fd->fd.get(), lock_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        lock_age_is_stale(st.st_mtim, wall_clock())) {
      Removal removal = remove_stale_lock(dir_fd->fd.get(), st, wall_clock);
      if (!time_left()) return std::unexpected(LockError{LockError::Kind::busy, {}});
      // Try again at once, except when the stale file could not be removed:
      // then wait like for a fresh lock instead of spinning.
      if (removal != Removal::failed) continue;
    } else if (!time_left()) {
      return std::unexpected(LockError{LockError::Kind::busy, {}});
    }
    std::this_thread::sleep_for(retry_pause);
  }
}

std::optional<std::int64_t> parse_signed_out_at(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::int64_t read_signed_out_at(const fs::path& dir) {
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return 0;
  int no_follow = dir_fd->shared ? O_NOFOLLOW : 0;
  Fd file(::openat(dir_fd->fd.get(), mark_name, O_RDONLY | O_CLOEXEC | no_follow));
  if (!file.valid()) return 0;
  std::string text;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!env::valid_utf8(text)) return 0;
  return parse_signed_out_at(text).value_or(0);
}

void write_signed_out_at(const fs::path& dir) {
  (void)make_dirs(dir);
  std::int64_t previous = read_signed_out_at(dir);
  // The largest value has no successor; it is written again.
  std::int64_t next = previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
  std::int64_t value = std::max(now_ms(), next);
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return;
  int no_follow = dir_fd->shared ? O_NOFOLLOW : 0;
  Fd file(::openat(dir_fd->fd.get(), mark_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | no_follow, 0666));
  if (!file.valid()) return;
  std::string text = std::to_string(value) + "\n";
  [[maybe_unused]] ssize_t written = ::write(file.get(), text.data(), text.size());
}

}  // namespace tovra::net
