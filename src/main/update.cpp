#include "src/main/update.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "desktop-shell/shared-signin/src/env.hpp"
#include "src/main/own_page.hpp"
#include "src/main/speech.hpp"
#include "src/main/startup.hpp"

namespace tovra {
namespace {

constexpr std::string_view kNotOwnPage = "update: not the application's own page";
constexpr std::string_view kFolderName = "tovra-update";
constexpr std::size_t kMaxNameBytes = 128;

constexpr std::array<std::pair<std::string_view, InstallerKind>, 4> kKinds{{
    {".exe", InstallerKind::exe},
    {".msi", InstallerKind::msi},
    {".appimage", InstallerKind::appimage},
    {".deb", InstallerKind::deb},
}};

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<Fd, std::string> open_fd(const char* path, int flags, mode_t mode = 0) {
  int fd = ::open(path, flags, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return Fd(fd);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool kept_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// One table lookup a character: its 6-bit value, or what else it means.
constexpr std::int8_t kSkip = -2, kEnd = -3, kBad = -1;
constexpr std::array<std::int8_t, 256> kBase64Table = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kBad);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['\t'] = table['\n'] = table['\r'] = table[' '] = kSkip;
  table['='] = kEnd;
  return table;
}();

// Base64 text being decoded: what is left of it, where the next byte goes,
// and the bits of a group not yet made into a byte.
struct Base64Reader {
  const unsigned char* in;
  const unsigned char* end;
  std::uint8_t* out;
  std::uint32_t pending = 0;
  int bits = 0;
};

enum class Base64Step { more, end, bad };

// One character by the rules.
Base64Step decode_one(Base64Reader& reader) {
  std::int8_t value = kBase64Table[*reader.in++];
  if (value == kSkip) return Base64Step::more;
  if (value == kEnd) return Base64Step::end;
  if (value < 0) return Base64Step::bad;
  reader.pending = (reader.pending << 6) | static_cast<std::uint32_t>(value);
  reader.bits += 6;
  if (reader.bits >= 8) {
    reader.bits -= 8;
    *reader.out++ = static_cast<std::uint8_t>(reader.pending >> reader.bits);
    reader.pending &= (1u << reader.bits) - 1;
  }
  return Base64Step::more;
}

// A character's six bits already in their place of a group of four; any
// character outside the alphabet sets kNotInGroup instead.
constexpr std::uint32_t kNotInGroup = 1u << 31;
using GroupTable = std::array<std::uint32_t, 256>;
constexpr std::array<GroupTable, 4> kGroupTables = [] {
  std::array<GroupTable, 4> tables{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      std::int8_t value = kBase64Table[c];
      tables[place][c] = value < 0 ? kNotInGroup : std::uint32_t(value) << (6 * (3 - place));
    }
  }
  return tables;
}();

// Groups of four alphabet characters, three bytes each, while they come.
// Only with no bits pending.
void decode_groups(Base64Reader& reader) {
  while (reader.end - reader.in >= 4) {
    const unsigned char* c = reader.in;
    std::uint32_t group = kGroupTables[0][c[0]] | kGroupTables[1][c[1]] | kGroupTables[2][c[2]] | kGroupTables[3][c[3]];
    if (group & kNotInGroup) return;
    reader.out[0] = static_cast<std::uint8_t>(group >> 16);
    reader.out[1] = static_cast<std::uint8_t>(group >> 8);
    reader.out[2] = static_cast<std::uint8_t>(group);
    reader.out += 3;
    reader.in += 4;
  }
}

#if defined(__x86_64__)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// 32 alphabet characters to 24 bytes at a time, while a whole block of them
// comes; any other character leaves the block to the slower steps. Only with
// no bits pending.
//
// A character is told by its two halves. The low half's class (one bit):
// 0; 1 to 9; A; B or F; C to E. The high half (2 to 7) names the classes
// that are not in the alphabet with it: 0x2B "+" and 0x2F "/" only with 2;
// 0x30 to 0x39; 0x41 to 0x5A; 0x61 to 0x7A. Any other high half refuses all.
// The high half also gives what to add to make the six bits ("/" three less).
__attribute__((target("avx2"))) void decode_blocks_avx2(Base64Reader& reader) {
  const __m256i low_class = _mm256_setr_epi8(1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 8, 16, 16, 16, 8,  //
                                             1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 8, 16, 16, 16, 8);
  const __m256i refused = _mm256_setr_epi8(-1, -1, 0x17, 0x1C, 0x01, 0x18, 0x01, 0x18, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, 0x17, 0x1C, 0x01, 0x18, 0x01, 0x18, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i shift = _mm256_setr_epi8(0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // Bytes of each 32-bit lane in output order, then the two halves' 12 bytes side by side.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  // Local cursors: the stores could otherwise alias the reader and make it reload them.
  const unsigned char* in = reader.in;
  std::uint8_t* out = reader.out;
  for (; reader.end - in >= 32; in += 32, out += 24) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    __m256i low = _mm256_and_si256(c, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_class, low), _mm256_shuffle_epi8(refused, high))) break;
    __m256i slash = _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('/')), _mm256_set1_epi8(-3));
    __m256i values = _mm256_add_epi8(c, _mm256_add_epi8(_mm256_shuffle_epi8(shift, high), slash));
    // Pairs of six bits into twelve, pairs of twelve into twenty-four.
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), halves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  reader.in = in;
  reader.out = out;
}
#else
bool has_avx2() { return false; }
void decode_blocks_avx2(Base64Reader&) {}
#endif

// Paths go to pages as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view text) {
  g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return valid;
}

// mkdir -p for the folders above the download folder, with the usual mode.
std::expected<void, std::string> create_parents(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return {};
}

// The download folder, created private to this user when missing. An existing
// one is used only when it is a real folder of ours that nobody else can
// write to: another user could otherwise plant links or swap the installer.
std::expected<Fd, std::string> open_update_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    if (auto made = create_parents(folder); !made) return std::unexpected(made.error());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  const std::string unsafe = "update folder is not safe: " + folder;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafe);
    return std::unexpected(os_error_text(errno));
  }
  Fd dir(fd);
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(unsafe);
  return dir;
}

std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// ---- UpdateSlot -------------------------------------------------------------

UpdateSlot::Guard::Guard(UpdateSlot& slot)
    : slot_(&slot), lock_(slot.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

UpdateSlot::Guard::Guard(Guard&& other) noexcept
    : slot_(other.slot_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

UpdateSlot::Guard::~Guard() {
  // Unwinding through a holder leaves the download in an unknown state.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) slot_->poisoned_ = true;
}

std::expected<UpdateSlot::Guard, std::string> UpdateSlot::lock() {
  Guard guard(*this);
  if (poisoned_) return std::unexpected(std::string("state poisoned"));
  return std::expected<Guard, std::string>(std::move(guard));
}

// ---- Pure rules ---------------------------------------------------------------

std::expected<std::string, std::string> sanitize_installer_name(std::string_view filename) {
  std::size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string name;
  for (char c : filename)
    if (kept_name_char(c)) name += c;
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(std::string("bad installer name"));
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > kMaxNameBytes) return std::unexpected(std::string("bad installer name"));
  return name;
}

std::optional<InstallerKind> installer_kind(std::string_view name) {
  std::string lower = lower_ascii(name);
  for (const auto& [ending, kind] : kKinds)
    if (lower.ends_with(ending)) return kind;
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_lenient_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve((text.size() / 4) * 3 + 3);
  // Six bits a character never make more bytes than that reserve holds, so
  // the bytes are written straight into it and the size is set at the end.
  out.resize(out.capacity());
  Base64Reader reader{reinterpret_cast<const unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(text.data()) + text.size(), out.data()};
  static const bool wide = has_avx2();
  while (reader.in != reader.end) {
    // Whole groups go the fast way while no bits are pending; whatever
    // stops them takes one step of the rules.
    if (reader.bits == 0) {
      if (wide) decode_blocks_avx2(reader);
      decode_groups(reader);
      if (reader.in == reader.end) break;
    }
    Base64Step step = decode_one(reader);
    if (step == Base64Step::end) break;
    if (step == Base64Step::bad) return std::unexpected(std::string("bad base64"));
  }
  out.resize(static_cast<std::size_t>(reader.out - out.data()));
  return out;
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(percent, 100.0));
}

std::string update_folder_path() {
  // An empty TMPDIR would put the folder in the working directory.
  std::string base = env::get("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  if (!base.ends_with('/')) base += '/';
  return base + std::string(kFolderName);
}

// ---- Steps --------------------------------------------------------------------

std::expected<std::string, std::string> begin_download(UpdateSlot& slot, std::string_view filename,
                                                       std::uint64_t total) {
  auto name = sanitize_installer_name(filename);
  if (!name) return std::unexpected(name.error());
  if (!installer_kind(*name)) return std::unexpected(std::string("unsupported installer kind"));

  std::string folder = update_folder_path();
  auto dir = open_update_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  int fd = ::openat(dir->get(), name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  ::close(fd);  // created empty; chunks append to it by path

  std::string path = folder + "/" + *name;
  auto held = slot.lock();
  if (!held) return std::unexpected(held.error());
  **held = PendingDownload{path, total, 0};
  return path;
}

std::expected<UpdateProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data) {
  auto bytes = decode_lenient_base64(data);
  if (!bytes) return std::unexpected(bytes.error());

  UpdateProgress progress;
  {
    auto held = slot.lock();
    if (!held) return std::unexpected(held.error());
    std::optional<PendingDownload>& current = **held;
    if (!current) return std::unexpected(std::string("no download in progress"));
    PendingDownload& pending = *current;
    auto file = open_fd(pending.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(file->get(), *bytes); !written) return std::unexpected(written.error());
    pending.received += bytes->size();
    progress.received = pending.received;
    progress.total = pending.total;
  }
  progress.percent = progress_percent(progress.received, progress.total);
  return progress;
}

std::expected<std::string, std::string> check_download(UpdateSlot& slot) {
  PendingDownload pending;
  {
    auto held = slot.lock();
    if (!held) return std::unexpected(held.error());
    const std::optional<PendingDownload>& current = **held;
    if (!current) return std::unexpected(std::string("no download in progress"));
    pending = *current;
  }
  struct stat info {};
  if (::lstat(pending.path.c_str(), &info) != 0 || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) != pending.received)
    return std::unexpected(std::string("incomplete download"));
  if (pending.total != 0 && pending.received != pending.total)
    return std::unexpected(std::string("size mismatch"));
  return pending.path;
}

std::expected<void, std::string> start_installer(const std::string& path) {
  // A path that is not text is handed to the desktop's opener, whatever its ending.
  auto kind = env::valid_utf8(path) ? installer_kind(path) : std::nullopt;
  std::vector<std::string> argv;
  if (kind == InstallerKind::exe || kind == InstallerKind::msi) {
    argv = {path, "/S", "/UPDATE", "/R"};
  } else if (kind == InstallerKind::appimage) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Fd file(fd);
      (void)::fchmod(file.get(), 0755);
    }
    argv = {path};
  } else {
    argv = {"xdg-open", path};
  }
  auto started = start_detached(argv, ChildOutput::null_device);
  if (!started) return std::unexpected("Failed to start installer: " + started.error());
  return {};
}

// ---- Page commands --------------------------------------------------------------

webshell::Status emit_update_progress(const UpdateProgress& progress) {
  webshell::Json payload;
  payload["received"] = progress.received;
  payload["total"] = progress.total;
  payload["percent"] = progress.percent;
  return webshell::emit_event("tovra://update-progress", payload);
}

void installer_exit_thread() {
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  if (webshell::request_exit(0)) return;
  end_process(0);
}

void tovra_update_begin(webshell::Invoke& call) {
  // Checked before anything is read or written.
  if (!is_own_page(call.window())) return call.reply_error(kNotOwnPage);
  auto slot = webshell::managed_state<UpdateSlot>();
  if (!slot) return call.reply_error(slot.error());
  auto filename = call.text("filename");
  if (!filename) return call.reply_error(filename.error());
  auto total = call.optional_u64("total");
  if (!total) return call.reply_error(total.error());

  auto path = begin_download(**slot, *filename, total->value_or(0));
  if (!path) return call.reply_error(lossy_utf8(path.error()));
  call.reply(lossy_utf8(*path));
}

void tovra_update_chunk(webshell::Invoke& call) {
  if (!is_own_page(call.window())) return call.reply_error(kNotOwnPage);
  auto slot = webshell::managed_state<UpdateSlot>();
  if (!slot) return call.reply_error(slot.error());
  // The piece is decoded where it lies in the call's arguments.
  auto data = call.text_view("data");
  if (!data) return call.reply_error(data.error());

  auto progress = append_chunk(**slot, *data);
  if (!progress) return call.reply_error(lossy_utf8(progress.error()));
  (void)emit_update_progress(*progress);
  call.reply(progress->received);
}

void tovra_update_install(webshell::Invoke& call) {
  if (!is_own_page(call.window())) return call.reply_error(kNotOwnPage);
  auto slot = webshell::managed_state<UpdateSlot>();
  if (!slot) return call.reply_error(slot.error());

  auto path = check_download(**slot);
  if (!path) return call.reply_error(lossy_utf8(path.error()));
  if (auto started = start_installer(*path); !started) return call.reply_error(lossy_utf8(started.error()));
  try {
    std::thread(installer_exit_thread).detach();
  } catch (const std::system_error& error) {
    std::string message = std::string("failed to spawn thread: ") + error.what() + "\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(1);
  }
  call.reply(lossy_utf8(*path));
}

}  // namespace tovra
