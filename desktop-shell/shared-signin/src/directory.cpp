// The sign-in directory, the device lock and the sign-out mark.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "env.hpp"
#include "net.hpp"
#include "signin_log.hpp"
#include "unicode.hpp"

namespace tovra::net {
namespace {

namespace fs = std::filesystem;

constexpr const char* lock_name = "device.lock";
constexpr const char* mark_name = "signed-out-at";
constexpr auto retry_pause = std::chrono::milliseconds(40);
// A mark is a number and a line feed; anything larger is not a mark.
constexpr std::size_t mark_max_bytes = 4096;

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

// The path as one line of a log: control bytes would break it.
std::string printable(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

// One line when the shared temporary folder's directory is refused, and no
// more while the same refusal repeats (the watcher looks every 1.5 s).
void note_refusal(const std::string& refusal) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  if (refusal == last) return;
  last = refusal;
  if (!refusal.empty()) log_line(refusal);
}

// Why the shared temporary folder's directory is unsafe: a link, or a folder
// of another user; nothing when it is neither (missing, or another error).
std::optional<std::string> unsafe_shared_dir(const fs::path& dir, const struct stat* opened) {
  struct stat st;
  if (opened == nullptr) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    return "sign-in directory refused: " + printable(dir) + " is a link";
  }
  if (opened->st_uid == ::geteuid()) return std::nullopt;
  return "sign-in directory refused: " + printable(dir) + " belongs to another user";
}

// The directory, opened so that every later step works inside it. In the
// shared temporary folder only a real folder of this user is accepted.
std::expected<Fd, std::string> open_dir(const fs::path& dir) {
  bool shared = in_shared_temp(dir);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
  Fd opened(::open(dir.c_str(), flags));
  if (!opened.valid()) {
    int error = errno;
    if (shared) {
      auto unsafe = unsafe_shared_dir(dir, nullptr);
      note_refusal(unsafe.value_or(""));
      if (unsafe) return std::unexpected(*unsafe);
    }
    return std::unexpected(errno_text(error, "cannot open " + dir.string()));
  }
  if (shared) {
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) {
      int error = errno;
      return std::unexpected(errno_text(error, "cannot inspect " + dir.string()));
    }
    auto unsafe = unsafe_shared_dir(dir, &st);
    note_refusal(unsafe.value_or(""));
    if (unsafe) return std::unexpected(*unsafe);
  }
  return opened;
}

// The mark's text, read only from a regular file of at most 4 KiB that is
// opened without following a link and without blocking: a FIFO, a device or
// a huge file never holds the reader.
std::optional<std::string> read_mark_text(int dir_fd) {
  struct stat st;
  if (::fstatat(dir_fd, mark_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd file(::openat(dir_fd, mark_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  // What was opened counts, should the name have changed in between.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > static_cast<off_t>(mark_max_bytes)) return std::nullopt;
  char buffer[mark_max_bytes + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = ::read(file.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > mark_max_bytes) return std::nullopt;  // it grew while being read
  return std::string(buffer, got);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` to a new file in the directory, then renames it over `name`:
// whatever stood there (a FIFO, a link, a file being read) is replaced, never
// opened, and a reader sees the old text or the new one, never a part.
bool replace_file(int dir_fd, const char* name, std::string_view text) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = std::string(".") + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    Fd file(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!write_all(file.get(), text) || ::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return false;
    }
    return true;
  }
  return false;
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
  ::fchmod(dir_fd->get(), 0700);  // a failure leaves the folder as it was

  const auto start = std::chrono::steady_clock::now();
  auto time_left = [&] { return std::chrono::steady_clock::now() - start < timeout; };
  for (;;) {
    Fd file(::openat(dir_fd->get(), lock_name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
      write_pid(file.get());
      return DeviceLock(dir / lock_name, true);
    }
    int error = errno;
    if (error != EEXIST) return failed(errno_text(error, "cannot create " + (dir / lock_name).string()));

    struct stat st;
    if (::fstatat(dir_fd->get(), lock_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        lock_age_is_stale(st.st_mtim, wall_clock())) {
      Removal removal = remove_stale_lock(dir_fd->get(), st, wall_clock);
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
  auto text = read_mark_text(dir_fd->get());
  if (!text || !env::valid_utf8(*text)) return 0;
  return parse_signed_out_at(*text).value_or(0);
}

void write_signed_out_at(const fs::path& dir) {
  (void)make_dirs(dir);
  std::int64_t previous = read_signed_out_at(dir);
  // The largest value has no successor; it is written again.
  std::int64_t next = previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
  std::int64_t value = std::max(now_ms(), next);
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return;
  (void)replace_file(dir_fd->get(), mark_name, std::to_string(value) + "\n");
}

}  // namespace tovra::net
