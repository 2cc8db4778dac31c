// The sign-in directory, the device lock and the sign-out mark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = tovra::net;
using namespace std::chrono_literals;

// The test process is single-threaded, so the environment is changed here
// directly; the library reads it through its own lock.
class ScopedEnv {
 public:
  // The old value is copied into a string before set() runs, since a later setenv may invalidate
  // the pointer getenv gave. A variable that was unset leaves old_ without a value, which the
  // destructor turns into unsetenv, so unset and empty are restored as different states.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the guard. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "signin-test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing, which would end the
    // program when it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives the same empty text as an empty file, so the tests compare
// against text that is not empty or check for existence separately.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is flushed and closed at the end of the statement, so the text is in the
// file before the caller goes on. An existing file is truncated, not replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Sets access and modification time alike, and on a link would change the link itself. A failed
// ASSERT leaves only this helper, not the calling test.
void set_mtime(const fs::path& path, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Compared before and after a call to notice a lock file that was swapped for another one with the
// same text. lstat looks at the name itself, not at a link's target.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

timespec at(time_t seconds, long nanoseconds = 0) { return timespec{seconds, nanoseconds}; }

// ---------------------------------------------------------------------------

struct DirCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // No value unsets the variable, while "" sets it to the empty string. The cases check both.
  std::optional<std::string> signin_dir, runtime_dir, tmpdir, home;
  std::string expected;
};

class SigninDirName : public testing::TestWithParam<DirCase> {};

TEST_P(SigninDirName, FollowsTheEnvironment) {
  const DirCase& c = GetParam();
  // All four variables are fixed, also those a case leaves out, so the environment of whoever runs
  // the tests cannot change the result. The guards live until the end of the test and restore in
  // reverse order.
  ScopedEnv a("TOVRA_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.runtime_dir), d("TMPDIR", c.tmpdir),
      e("HOME", c.home);
  EXPECT_EQ(net::signin_dir(), fs::path(c.expected));
}

// The cases fix an order: TOVRA_SIGNIN_DIR, then XDG_RUNTIME_DIR, then TMPDIR, then /tmp, each
// skipped when empty. An explicit directory is kept byte for byte, with no suffix added. Otherwise
// the suffix follows HOME alone: /root gives d5b83f0a below /run/user/7, /var/tmp and /tmp, and a
// HOME that is unset, empty or not UTF-8 gives one common suffix.
INSTANTIATE_TEST_SUITE_P(
    Environments, SigninDirName,
    testing::Values(
        DirCase{"home_unset", {}, "/run/user/7", {}, {}, "/run/user/7/tovra-signin-84222325"},
        DirCase{"home_empty", {}, "/run/user/7", {}, "", "/run/user/7/tovra-signin-84222325"},
        DirCase{"home_not_utf8", {}, "/run/user/7", {}, "/home/\xff", "/run/user/7/tovra-signin-84222325"},
        DirCase{"home_u", {}, "/run/user/7", {}, "/home/u", "/run/user/7/tovra-signin-7b2b135d"},
        DirCase{"home_root", {}, "/run/user/7", {}, "/root", "/run/user/7/tovra-signin-d5b83f0a"},
        DirCase{"explicit_dir_as_is", "/x/y/", "/run/user/7", {}, "/root", "/x/y/"},
        DirCase{"explicit_dir_raw_bytes", "/x/\xff", "/run/user/7", {}, "/root", "/x/\xff"},
        DirCase{"explicit_dir_empty_ignored", "", "/run/user/7", {}, "/root", "/run/user/7/tovra-signin-d5b83f0a"},
        DirCase{"runtime_empty_uses_tmpdir", {}, "", "/var/tmp", "/root", "/var/tmp/tovra-signin-d5b83f0a"},
        DirCase{"no_runtime_no_tmpdir", {}, {}, {}, "/root", "/tmp/tovra-signin-d5b83f0a"},
        DirCase{"empty_tmpdir", {}, {}, "", "/root", "/tmp/tovra-signin-d5b83f0a"}),
    [](const testing::TestParamInfo<DirCase>& info) { return std::string(info.param.name); });

TEST(NowMs, IsWallClockMilliseconds) {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  std::int64_t ms = net::now_ms();
  // The nanoseconds are cut down to whole milliseconds, so 1,999,999 ns counts as 1 ms and a clock
  // read within that same millisecond still passes.
  EXPECT_GE(ms, before.tv_sec * 1000 + before.tv_nsec / 1'000'000);
  // A minute of slack tolerates a slow machine, yet a value in microseconds would be far above the
  // bound.
  EXPECT_LT(ms, (before.tv_sec + 60) * 1000);
}

// ---------------------------------------------------------------------------

TEST(LockAge, StaleOnlyBeyondTwentySeconds) {
  struct Case {
    timespec now;
    bool stale;
  };
  // The half second forces a borrow in the subtraction: 1021.0 - 1000.5 is 20.5 s and stale,
  // although the nanosecond part of now is the smaller one. At 1020.500000001 the whole seconds
  // differ by just 20, so a comparison of seconds alone would miss that the limit is passed.
  const timespec modified = at(1000, 500'000'000);
  const Case cases[] = {
      {at(1020, 500'000'000), false},  // exactly 20 s
      {at(1020, 500'000'001), true},   // 20 s and 1 ns
      {at(1020, 501'000'000), true},   // 20.001 s
      {at(1021, 0), true},
      {at(1020, 499'999'999), false},
      {at(1000, 500'000'000), false},
      {at(990, 0), false},  // the file's time lies in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::lock_age_is_stale(modified, c.now), c.stale) << c.now.tv_sec << "." << c.now.tv_nsec;
  }
}

TEST(DeviceLock, WritesThePidMakesTheDirPrivateAndReleases) {
  TempDir temp;
  fs::path dir = temp.path() / "a" / "b";
  fs::create_directories(dir);
  // The directory starts open to others, so the 0700 expected below can only come from the acquire
  // call tightening a directory that already existed.
  fs::permissions(dir, fs::perms(0755));
  auto lock = net::acquire_device_lock(dir, 3s);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->held);
  EXPECT_EQ(lock->path, dir / "device.lock");
  EXPECT_EQ(read_text(dir / "device.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));

  // Release clears held as well as removing the file. The flag is what the second release below
  // depends on, because the path stays the same.
  net::release_device_lock(*lock);
  EXPECT_FALSE(lock->held);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  // A second release must not remove a lock someone else took meanwhile.
  write_text(dir / "device.lock", "1\n");
  net::release_device_lock(*lock);
  EXPECT_TRUE(fs::exists(dir / "device.lock"));
}

TEST(DeviceLock, CreatesMissingDirectoriesAndReleasesOnDestruction) {
  TempDir temp;
  fs::path dir = temp.path() / "new" / "signin";
  {
    auto lock = net::acquire_device_lock(dir, 3s);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::exists(dir / "device.lock"));
    // The move passes the duty to release on to the new object. Both objects end with this block,
    // and the file must be gone afterwards without an explicit release.
    net::DeviceLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held);
  }
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

TEST(DeviceLock, SecondAcquireInTheSameProcessIsBusy) {
  TempDir temp;
  auto first = net::acquire_device_lock(temp.path(), 3s);
  ASSERT_TRUE(first.has_value());
  // Ownership goes by the file, not by the process: the pid in the file is the caller's own, and
  // still the second call is told busy. The first lock was taken a moment ago, so it is not stale.
  auto second = net::acquire_device_lock(temp.path(), 100ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, net::LockError::Kind::busy);
  EXPECT_EQ(read_text(temp.path() / "device.lock"), std::to_string(::getpid()) + "\n");
}

struct StaleCase {
  const char* name;
  timespec now;  // the lock file's time is 1000.0 s
  // When false, the call has to report busy and leave the old file as it was.
  bool acquired;
};

class LockStaleness : public testing::TestWithParam<StaleCase> {};

TEST_P(LockStaleness, TakesOverOnlyAStaleLock) {
  const StaleCase& c = GetParam();
  TempDir temp;
  fs::path file = temp.path() / "device.lock";
  write_text(file, "999999\n");
  set_mtime(file, at(1000));
  ino_t before = inode_of(file);

  // The injected clock stands still at the case's time, so the age is c.now minus 1000 s whatever
  // the real time is. At 1020 the age is exactly 20 s and the lock is respected; at 1020.001 it is
  // taken over.
  auto lock = net::acquire_device_lock(temp.path(), 150ms, [&] { return c.now; });
  // Must be an ASSERT, since the branches below read either the new lock's file or the error, and
  // the error exists only without a value.
  ASSERT_EQ(lock.has_value(), c.acquired);
  if (c.acquired) {
    EXPECT_EQ(read_text(file), std::to_string(::getpid()) + "\n");
  } else {
    EXPECT_EQ(lock.error().kind, net::LockError::Kind::busy);
    EXPECT_EQ(read_text(file), "999999\n");
    // The same text could also come from removing and rewriting the file, so the inode is compared
    // too.
    EXPECT_EQ(inode_of(file), before);
  }
}

// The future case has an age of -100 s. It must count as fresh, so a clock that was set back does
// not cost a holder its lock.
INSTANTIATE_TEST_SUITE_P(Ages, LockStaleness,
                         testing::Values(StaleCase{"exactly_20s", at(1020), false},
                                         StaleCase{"20_001s", at(1020, 1'000'000), true},
                                         StaleCase{"19s", at(1019), false},
                                         StaleCase{"one_hour", at(4600), true},
                                         StaleCase{"future", at(900), false}),
                         [](const testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST(DeviceLock, FreshLockOnTheRealClockStaysUntouched) {
  TempDir temp;
  fs::path file = temp.path() / "device.lock";
  write_text(file, "1\n");
  ino_t before = inode_of(file);
  // No clock is passed, so the default one is used. The file was written just now, which makes its
  // age close to zero on the real clock.
  auto lock = net::acquire_device_lock(temp.path(), 200ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, net::LockError::Kind::busy);
  EXPECT_EQ(read_text(file), "1\n");
  EXPECT_EQ(inode_of(file), before);
}

// Another shell removes the stale lock and takes a fresh one between this
// shell's staleness check and its removal: the fresh lock must survive.
TEST(DeviceLock, DoesNotRemoveAFreshLockThatReplacedTheStaleOne) {
  TempDir temp;
  fs::path file = temp.path() / "device.lock";
  write_text(file, "stale\n");
  set_mtime(file, at(1000));
  bool replaced = false;
  // The clock doubles as a hook into the middle of the acquire call: its first call swaps the lock
  // file, and the flag keeps later calls from swapping again.
  auto clock = [&] {
    if (!replaced) {
      replaced = true;
      fs::remove(file);
      write_text(file, "fresh\n");
      // Against the 1030 returned below, the new file is 5 s old and fresh, while the one it
      // replaced was 30 s old and stale. A removal that trusted the earlier check would delete the
      // wrong file.
      set_mtime(file, at(1025));
    }
    return at(1030);
  };
  auto lock = net::acquire_device_lock(temp.path(), 150ms, clock);
  // If the clock had never been called, the swap would not have happened and the checks below
  // would say nothing about the race.
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, net::LockError::Kind::busy);
  EXPECT_EQ(read_text(file), "fresh\n");
}

TEST(DeviceLock, DirectoryThatCannotBeMadeFails) {
  TempDir temp;
  write_text(temp.path() / "plain", "x");
  // A regular file stands where a parent directory is needed, so creation fails even for root,
  // which a test built on permissions could not promise. The kind must be failed and not busy,
  // since no lock file is involved.
  auto lock = net::acquire_device_lock(temp.path() / "plain" / "sub", 100ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, net::LockError::Kind::failed);
  EXPECT_FALSE(lock.error().message.empty());
}

TEST(DeviceLock, PlantedLockFileLinkIsNeverFollowed) {
  TempDir temp;
  fs::path victim = temp.path() / "victim";
  write_text(victim, "keep\n");
  fs::path dir = temp.path() / "signin";
  fs::create_directories(dir);
  // The link points to an existing file, so an open for writing that followed it would succeed and
  // overwrite the victim's text.
  fs::create_symlink(victim, dir / "device.lock");
  auto lock = net::acquire_device_lock(dir, 100ms);
  EXPECT_FALSE(lock.has_value());
  EXPECT_EQ(read_text(victim), "keep\n");
}

// Without TOVRA_SIGNIN_DIR and XDG_RUNTIME_DIR the directory lies in the
// shared temporary folder, where only a real folder of this user is used.
class SharedTempDir : public testing::Test {
 protected:
  // Must stay the first member: tmpdir, dir and elsewhere are built from its path. Destruction
  // runs backwards, so the environment is restored before the folder is removed.
  TempDir temp;
  ScopedEnv no_signin_dir{"TOVRA_SIGNIN_DIR", std::nullopt};
  ScopedEnv no_runtime_dir{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  ScopedEnv home{"HOME", "/home/u"};
  // The suffix belongs to HOME=/home/u set above, as in the home_u case of SigninDirName. The two
  // values have to change together.
  fs::path dir = temp.path() / "tovra-signin-7b2b135d";
  // The target for planted links. It is not created here, so a test that needs it makes it first.
  fs::path elsewhere = temp.path() / "elsewhere";
};

TEST_F(SharedTempDir, OwnRealFolderIsUsed) {
  // Ties the folder name written out in the fixture to the one the library computes, so a changed
  // naming rule shows up here first.
  ASSERT_EQ(net::signin_dir(), dir);
  auto lock = net::acquire_device_lock(dir, 100ms);
  ASSERT_TRUE(lock.has_value());
  net::release_device_lock(*lock);
  net::write_signed_out_at(dir);
  EXPECT_GT(net::read_signed_out_at(dir), 0);
}

TEST_F(SharedTempDir, PlantedFolderLinkIsRefused) {
  fs::create_directories(elsewhere);
  // Gives the link's target a valid mark, so following the link would show: the read would return
  // 77 instead of 0, and the write would change the text.
  write_text(elsewhere / "signed-out-at", "77\n");
  fs::create_directory_symlink(elsewhere, dir);

  testing::internal::CaptureStderr();
  auto lock = net::acquire_device_lock(dir, 100ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, net::LockError::Kind::failed);
  EXPECT_FALSE(fs::exists(elsewhere / "device.lock"));
  EXPECT_EQ(net::read_signed_out_at(dir), 0);
  net::write_signed_out_at(dir);
  EXPECT_EQ(read_text(elsewhere / "signed-out-at"), "77\n");
  // Refused three times, said once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tovra-signin] sign-in directory refused: " + dir.string() + " is a link\n");
}

TEST_F(SharedTempDir, PlantedMarkLinkIsNotFollowed) {
  fs::create_directories(dir);
  fs::create_directories(elsewhere);
  write_text(elsewhere / "mark", "77\n");
  // Here the folder is a real one of this user and passes the folder check. Only the mark inside
  // it is a link, which has to be caught separately.
  fs::create_symlink(elsewhere / "mark", dir / "signed-out-at");
  EXPECT_EQ(net::read_signed_out_at(dir), 0);
  net::write_signed_out_at(dir);
  EXPECT_EQ(read_text(elsewhere / "mark"), "77\n");
}

TEST_F(SharedTempDir, FolderOfAnotherUserIsRefused) {
  // Giving a folder to another user takes root. Root could also write into that folder regardless
  // of its mode, so the refusal can come only from comparing the owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  auto lock = net::acquire_device_lock(dir, 100ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, net::LockError::Kind::failed);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tovra-signin] sign-in directory refused: " + dir.string() + " belongs to another user\n");
}

TEST_F(SharedTempDir, ARefusalIsSaidAgainAfterTheFolderWasFine) {
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir);
  testing::internal::CaptureStderr();
  EXPECT_EQ(net::read_signed_out_at(dir), 0);
  // Removes the link itself, not the folder it points to.
  fs::remove(dir);
  fs::create_directories(dir);
  // Returns 0 because the new folder holds no mark, and prints nothing. This accepted folder in
  // between is what makes the next refusal count as new; without it the second message would be
  // held back as a repeat.
  EXPECT_EQ(net::read_signed_out_at(dir), 0);
  fs::remove(dir);
  fs::create_directory_symlink(elsewhere, dir);
  EXPECT_EQ(net::read_signed_out_at(dir), 0);
  std::string line = "[tovra-signin] sign-in directory refused: " + dir.string() + " is a link\n";
  // Exactly two lines: one for each time the link was met, none for the real folder.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

// ---------------------------------------------------------------------------

TEST(SignedOutAtText, ParsesASignedDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The limits of a signed 64-bit number are accepted and one step beyond either is refused, not
  // clamped. The white space literal is split after \xa0 because a hex escape takes every hex
  // digit that follows and would swallow the 42.
  const Case cases[] = {
      {" 42\n", 42},
      {"+42", 42},
      {"-7", -7},
      {"\xc2\xa0" "42\xe2\x80\x83", 42},  // Unicode white space is trimmed too
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"42x", std::nullopt},
      {"4 2", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-4", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_signed_out_at(c.text), c.value) << c.text;
}

TEST(SignedOutAt, ReadsZeroWhenMissingOrUnreadable) {
  TempDir temp;
  // A folder without a mark and a folder that does not exist both read as 0, so a caller cannot
  // tell them apart.
  EXPECT_EQ(net::read_signed_out_at(temp.path()), 0);
  EXPECT_EQ(net::read_signed_out_at(temp.path() / "missing"), 0);
  write_text(temp.path() / "signed-out-at", " 42\n");
  EXPECT_EQ(net::read_signed_out_at(temp.path()), 42);
  // The byte ff never occurs in UTF-8, and the whole text is then refused: the result is 0, not 4
  // or 42.
  write_text(temp.path() / "signed-out-at", "4\xff" "2");
  EXPECT_EQ(net::read_signed_out_at(temp.path()), 0);
  write_text(temp.path() / "signed-out-at", "");
  EXPECT_EQ(net::read_signed_out_at(temp.path()), 0);
}

TEST(SignedOutAt, WriteGivesTheLargerOfNowAndPreviousPlusOne) {
  // About eleven and a half days ahead, so the stored value is certain to beat the current time
  // during the test.
  const std::int64_t far_future = net::now_ms() + 1'000'000'000;
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::int64_t> expected;  // nothing: the current time
  };
  // A stored 5 would give 6, which loses to the current time, and garbage counts as no previous
  // mark. The largest 64-bit value has no successor, so it stays as it is instead of overflowing.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"garbage", std::nullopt},
      {"5\n", std::nullopt},
      {std::to_string(far_future) + "\n", far_future + 1},
      {"9223372036854775807\n", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    TempDir temp;
    // Neither level exists unless the case stores a mark, so the first case also checks that the
    // write makes the missing directories.
    fs::path dir = temp.path() / "made" / "here";
    if (c.stored) {
      fs::create_directories(dir);
      write_text(dir / "signed-out-at", *c.stored);
    }
    // Taken before the write, so the new mark must lie between this reading and a second one made
    // after it.
    std::int64_t before = net::now_ms();
    net::write_signed_out_at(dir);
    std::string text = read_text(dir / "signed-out-at");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::int64_t value = net::read_signed_out_at(dir);
    if (c.expected) {
      EXPECT_EQ(value, *c.expected) << c.stored.value_or("(none)");
    } else {
      EXPECT_GE(value, before);
      EXPECT_LE(value, net::now_ms());
    }
  }
}

// Only a regular file of at most 4 KiB is a mark; anything else reads as 0
// without blocking, and the next write puts a regular file in its place.
TEST(SignedOutAt, ReadsOnlyASmallRegularFileAndWritesANewOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& mark, const fs::path& outside)> make;
    std::int64_t reads;
  };
  // 2 digits and 4094 blanks make 4096 bytes, which still parse as 42 after trimming. The case
  // over the limit adds one blank for 4097 bytes, so size alone makes it read as 0.
  const std::string padded_to_limit = "42" + std::string(4094, ' ');
  // Opening a fifo that has no writer normally blocks, and /dev/zero never ends, so a reader
  // without the file type check would hang the test. The linked mark holds a valid 77, so reading
  // 0 shows that the link was not followed.
  const Case cases[] = {
      {"fifo", [](const fs::path& mark, const fs::path&) { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, 0},
      {"link to a mark", [](const fs::path& mark, const fs::path& outside) {
         write_text(outside, "77\n");
         fs::create_symlink(outside, mark);
       }, 0},
      {"link to /dev/zero", [](const fs::path& mark, const fs::path&) { fs::create_symlink("/dev/zero", mark); }, 0},
      {"one byte over 4 KiB", [&](const fs::path& mark, const fs::path&) { write_text(mark, padded_to_limit + " "); },
       0},
      {"exactly 4 KiB", [&](const fs::path& mark, const fs::path&) { write_text(mark, padded_to_limit); }, 42},
  };
  for (const auto& c : cases) {
    TempDir temp;
    fs::path dir = temp.path() / "signin", mark = dir / "signed-out-at", outside = temp.path() / "outside";
    fs::create_directories(dir);
    c.make(mark, outside);
    EXPECT_EQ(net::read_signed_out_at(dir), c.reads) << c.name;

    std::int64_t before = net::now_ms();
    net::write_signed_out_at(dir);
    struct stat st {};
    // lstat is needed here: stat would look through a link left in place and report its target as
    // the regular file.
    ASSERT_EQ(::lstat(mark.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_GE(net::read_signed_out_at(dir), before) << c.name;
    // Only the case with the linked mark creates this file. Its unchanged text shows that the
    // write replaced the link and did not write through it.
    if (fs::exists(outside)) EXPECT_EQ(read_text(outside), "77\n") << c.name;
    // Nothing but the mark is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"signed-out-at"}) << c.name;
  }
}

TEST(SignedOutAt, WriteKeepsTheMaskedMode) {
  TempDir temp;
  // With this mask, 0666 becomes 0640, so a mark left with a private 0600 would fail the check
  // below. The mask belongs to the whole process and is put back right after the write.
  mode_t old_mask = ::umask(027);
  net::write_signed_out_at(temp.path());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((temp.path() / "signed-out-at").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SignedOutAt, GrowsWithEveryWrite) {
  TempDir temp;
  std::int64_t last = 0;
  for (int i = 0; i < 5; ++i) {
    // Several writes can fall into one millisecond. The mark still grows, because a write takes
    // the previous value plus one when the clock has not passed it: two writes at 1000 give 1000
    // and 1001.
    net::write_signed_out_at(temp.path());
    std::int64_t value = net::read_signed_out_at(temp.path());
    EXPECT_GT(value, last);
    last = value;
  }
}

}  // namespace
