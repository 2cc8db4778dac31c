/*
 * Follows an installer from a file name and base64 text to a started program. The pure rules
 * (name, kind, decoding, percentage) are tested with tables, and the steps on disk run in a
 * fixture that points TMPDIR and PATH into a fresh directory. begin_download, append_chunk and
 * check_download work on one shared UpdateSlot, so a chunk or a check gets an error before any
 * begin has succeeded. start_installer is given only the path that begin returned. The last test
 * calls the page commands directly, with a window that is not the application's own.
 */
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "src/main/update.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- Pure rules ----------------------------------------------------------------

struct NameCase {
  // Becomes the end of the generated test name, so it must be unique in its suite and hold only
  // letters, digits and underscores; GoogleTest rejects others.
  const char* name;
  std::string filename;
  std::string expected;  // the sanitised name, or the error text
  bool ok;
};

class InstallerNameTest : public ::testing::TestWithParam<NameCase> {};

// Folds the possible results into one string: the sanitised name, the sanitiser's error, or a
// fixed text when the name is fine but its kind is unknown. "setup.tar.gz" gets through the first
// step and fails only at the second.
TEST_P(InstallerNameTest, SanitisedAndKindChecked) {
  auto name = sanitize_installer_name(GetParam().filename);
  std::string outcome = name ? *name : name.error();
  if (name && !installer_kind(*name)) outcome = "unsupported installer kind";
  EXPECT_EQ(outcome, GetParam().expected);
  EXPECT_EQ(name && installer_kind(*name), GetParam().ok);
}

// The length limit is 128 characters with the ending: 124 + 4 passes and 125 + 4 is refused. It
// applies to what is left after dropping characters, so 130 "!" before "s.exe" leave 5. Dots are
// stripped from both ends before the kind is looked up, so ".deb" becomes "deb" and no longer has
// the dot its kind needs.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerNameTest,
    ::testing::Values(
        NameCase{"path_parts_dropped", "../../tmp/Setup.EXE", "Setup.EXE", true},
        NameCase{"backslash_path", "C:\\Users\\x\\setup.msi", "setup.msi", true},
        NameCase{"blank_dropped", "a b.deb", "ab.deb", true},
        NameCase{"dots_stripped", ".hidden.appimage.", "hidden.appimage", true},
        NameCase{"only_dots", "....", "bad installer name", false},
        NameCase{"ends_in_slash", "x/", "bad installer name", false},
        NameCase{"empty", "", "bad installer name", false},
        NameCase{"non_ascii_dropped", "\u0646\u0635\u0628-1.0_x.AppImage", "-1.0_x.AppImage", true},
        NameCase{"max_length", std::string(124, 'a') + ".deb", std::string(124, 'a') + ".deb", true},
        NameCase{"too_long", std::string(125, 'a') + ".deb", "bad installer name", false},
        NameCase{"length_counted_after_sanitising", std::string(130, '!') + "s.exe", "s.exe", true},
        NameCase{"other_kind", "setup.tar.gz", "unsupported installer kind", false},
        NameCase{"kind_needs_the_dot", "setupexe", "unsupported installer kind", false},
        NameCase{"bare_kind", ".deb", "unsupported installer kind", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallerKindTest, TestedInOrderOnTheLowerCasedEnding) {
  EXPECT_EQ(installer_kind("A.EXE"), InstallerKind::exe);
  EXPECT_EQ(installer_kind("a.Msi"), InstallerKind::msi);
  // A whole path is accepted too, because only the ending counts; for the same reason "x.deb.txt"
  // below has no kind.
  EXPECT_EQ(installer_kind("/tmp/tovra-update/X.APPIMAGE"), InstallerKind::appimage);
  EXPECT_EQ(installer_kind("x.deb"), InstallerKind::deb);
  EXPECT_EQ(installer_kind("x.deb.txt"), std::nullopt);
  EXPECT_EQ(installer_kind("x.rpm"), std::nullopt);
}

struct Base64Case {
  const char* name;
  std::string text;
  std::optional<Bytes> expected;  // nothing: "bad base64"
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

// Each character carries 6 bits and only whole bytes are kept. "QQ" gives 12 bits, so one byte
// 0x41 and 4 bits dropped; a lone "Q" gives 6 bits and so no byte, which is not an error.
TEST_P(Base64Test, LenientDecoding) {
  auto bytes = decode_lenient_base64(GetParam().text);
  if (!GetParam().expected) {
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "bad base64");
    // Stops here for a refused text, since neither side then holds a value that could be
    // dereferenced.
    return;
  }
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Test,
    ::testing::Values(Base64Case{"empty", "", Bytes{}}, Base64Case{"QQ", "QQ", Bytes{0x41}},
                      Base64Case{"QQ_pad1", "QQ=", Bytes{0x41}}, Base64Case{"QQ_pad2", "QQ==", Bytes{0x41}},
                      Base64Case{"lone_Q", "Q", Bytes{}}, Base64Case{"full_group", "QUJD", Bytes{'A', 'B', 'C'}},
                      Base64Case{"whitespace_anywhere", " Q\tU\r\nJ D \n", Bytes{'A', 'B', 'C'}},
                      Base64Case{"first_equals_ends_input", "QQ=*garbage", Bytes{0x41}},
                      Base64Case{"equals_mid_group", "QUJ=QUJD", Bytes{'A', 'B'}},
                      Base64Case{"asterisk", "QU*D", std::nullopt},
                      Base64Case{"url_alphabet_refused", "-_", std::nullopt},
                      Base64Case{"all_values", "+/+/", Bytes{0xFB, 0xFF, 0xBF}},
                      Base64Case{"high_bits", "/////w", Bytes{0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// The decoder takes whole blocks and groups of characters at a time while
// only alphabet characters come; these cases put each kind of other
// character at every place of a group and of a block, in a long text.
std::string encode(const Bytes& bytes) {
  // GLib allocates the text; g_autofree releases it at the end of the scope, after the returned
  // std::string has copied it.
  g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
  return text;
}

// The factor 167 is odd, so 256 bytes in a row are all different (13, 180, 91, ...). The samples
// of 150 and 200 bytes therefore repeat no byte, and a lost or swapped one shows in the
// comparison.
Bytes sample_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 167 + 13);
  return bytes;
}

TEST(Base64LongTest, EachCharacterKindAtEveryPlace) {
  const Bytes bytes = sample_bytes(150);  // a multiple of three: no padding
  const std::string text = encode(bytes);
  ASSERT_EQ(text.size(), 200u);
  // Runs up to and including text.size(), so the extra character is also tried after the last one.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    SCOPED_TRACE("at " + std::to_string(at));
    std::string with = text;
    for (char blank : {' ', '\t', '\n', '\r'}) {
      with = text;
      with.insert(at, 1, blank);
      auto decoded = decode_lenient_base64(with);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, bytes);
    }
    with = text;
    with.insert(at, "=");
    auto cut = decode_lenient_base64(with + "*");  // nothing after the "=" is looked at
    ASSERT_TRUE(cut);
    // The characters before the "=" hold at * 6 bits, of which the whole bytes count: at = 5 gives
    // 30 bits and 3 bytes, at = 200 gives all 150.
    EXPECT_EQ(*cut, Bytes(bytes.begin(), bytes.begin() + at * 6 / 8));
    for (int c = 0; c < 256; ++c) {
      // c stays an int from 0 to 255 here because isalnum is undefined for negative values other
      // than EOF, which a signed char above 127 would become.
      if (std::isalnum(c) || std::strchr("+/= \t\r\n", c)) continue;
      with = text;
      with.insert(at, 1, static_cast<char>(c));
      auto refused = decode_lenient_base64(with);
      ASSERT_FALSE(refused) << "character " << c;
      EXPECT_EQ(refused.error(), "bad base64");
    }
  }
}

TEST(Base64LongTest, EveryLengthWithAndWithoutPadding) {
  const Bytes all = sample_bytes(200);
  for (std::size_t size = 0; size <= all.size(); ++size) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes bytes(all.begin(), all.begin() + size);
    std::string text = encode(bytes);
    EXPECT_EQ(decode_lenient_base64(text).value(), bytes);
    // Without padding find returns npos and substr then keeps the whole text, so sizes divisible
    // by three decode the same text twice.
    EXPECT_EQ(decode_lenient_base64(text.substr(0, text.find('='))).value(), bytes);
  }
}

TEST(Base64LongTest, BlankAfterEveryFewCharactersAndAllValues) {
  // 3072 bytes are a multiple of three and encode to 4096 characters without "=". Padding would
  // end the input before the " Q" that is added at the end.
  Bytes bytes(3 * 256 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 3 + i % 7);
  const std::string text = encode(bytes);
  // 1, 3, 31 and 33 are not multiples of four, so their line ends fall inside groups; 76 puts them
  // between groups.
  for (std::size_t width : {1u, 3u, 31u, 33u, 76u}) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += width) lines += text.substr(i, width) + "\r\n";
    EXPECT_EQ(decode_lenient_base64(lines).value(), bytes) << "width " << width;
  }
  EXPECT_EQ(decode_lenient_base64(text + " Q").value(), bytes) << "a lone character after whole groups";
}

// A total of 0 means unknown and gives -1, whatever was received. 1 of 8 is 12.5 and becomes 13; 1
// of 200 is 0.5 and becomes 1. With UINT64_MAX, a plain received * 100 in 64 bits would wrap, so
// these cases guard the arithmetic as well as the cap.
TEST(ProgressPercentTest, RoundedHalfAwayFromZeroAndCapped) {
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  };
  for (auto c : {Case{0, 0, -1}, Case{5, 0, -1}, Case{150, 100, 100}, Case{1, 8, 13}, Case{1, 200, 1},
                 Case{1, 3, 33}, Case{2, 3, 67}, Case{0, 10, 0}, Case{1048576, 4194304, 25},
                 Case{UINT64_MAX, UINT64_MAX, 100}, Case{UINT64_MAX, 1, 100}})
    EXPECT_EQ(progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(UpdateSlotTest, AHolderThatFailsPoisonsTheSlot) {
  UpdateSlot slot;
  {
    // lock() gives an expected that holds a guard, and the guard leads to an optional download,
    // hence the double dereference. The block ends this hold in the normal way, which must leave
    // the slot unpoisoned.
    auto held = slot.lock();
    ASSERT_TRUE(held);
    **held = PendingDownload{"/x", 1, 0};
  }
  EXPECT_FALSE(slot.poisoned());
  try {
    auto held = slot.lock();
    ASSERT_TRUE(held);
    (*held)->value().received = 7;
    // The guard is now destroyed by stack unwinding instead of at a normal end of scope. That
    // difference alone poisons the slot, as the change made under the lock may be half done.
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot.poisoned());
  // Once poisoned, the slot no longer hands out its contents, and the download steps pass the same
  // error on.
  auto again = slot.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "state poisoned");
  EXPECT_EQ(append_chunk(slot, "QQ").error(), "state poisoned");
  EXPECT_EQ(check_download(slot).error(), "state poisoned");
}

// ---- Steps on disk ---------------------------------------------------------------

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tovra-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    // Only the path is set. The folder is left for begin_download to create, or for a test to put
    // something else in its place first.
    folder_ = tmp_ / "tovra-update";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Copied before PATH is overwritten, because setenv may invalidate the pointer from getenv.
    // The check avoids building a string from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // This directory comes first in PATH, so a script put here is found before a system program of
    // the same name. The system directories stay for tools the scripts call, such as mv.
    fs::create_directory(root_ / "bin");
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // A missing file reads as an empty string, just like an empty one, so tests that start a program
  // call wait_for before reading its output.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static void write_script(const fs::path& file, const std::string& body) {
    // The stream is a temporary and closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing, so it must be closed before the script is started.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
  }

  // Polls for up to about 10 seconds (1000 times 10 ms). The scripts write to a ".tmp" file and
  // rename it, so once the awaited name exists its content is complete.
  static bool wait_for(const fs::path& file) {
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
  }

  // lstat reports on a link itself instead of its target. The mask drops the file type and keeps
  // the permission, set-id and sticky bits; if lstat fails, the zeroed struct gives 0.
  static mode_t mode_of(const fs::path& file) {
    struct stat info {};
    ::lstat(file.c_str(), &info);
    return info.st_mode & 07777;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with no download in
  // progress.
  UpdateSlot slot_;
  fs::path root_, tmp_, folder_;
  std::string old_path_;
};

TEST_F(DownloadTest, BeginCreatesAPrivateFolderAndAnEmptyFile) {
  auto path = begin_download(slot_, "../../tmp/Setup.EXE", 0);
  ASSERT_TRUE(path) << path.error();
  // The "../../tmp/" part is dropped, so the file lands inside the update folder and not above it.
  EXPECT_EQ(*path, (folder_ / "Setup.EXE").string());
  EXPECT_EQ(fs::file_size(*path), 0u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(update_folder_path(), folder_.string());
}

TEST_F(DownloadTest, MissingParentsAreCreated) {
  ::setenv("TMPDIR", (tmp_ / "a" / "b").c_str(), 1);
  auto path = begin_download(slot_, "x.deb", 0);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::exists(tmp_ / "a" / "b" / "tovra-update" / "x.deb"));
}

// Both errors must come before any work on disk, and the slot must stay empty: the valid chunk at
// the end finds no download.
TEST_F(DownloadTest, NameAndKindErrorsTouchNothing) {
  EXPECT_EQ(begin_download(slot_, "....", 0).error(), "bad installer name");
  EXPECT_EQ(begin_download(slot_, "setup.tar.gz", 0).error(), "unsupported installer kind");
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(append_chunk(slot_, "QQ").error(), "no download in progress");
}

TEST_F(DownloadTest, ChunksAppendAndReportProgress) {
  EXPECT_EQ(append_chunk(slot_, "QQ").error(), "no download in progress");
  EXPECT_EQ(check_download(slot_).error(), "no download in progress");
  auto path = begin_download(slot_, "tool.deb", 8);
  ASSERT_TRUE(path);

  auto first = append_chunk(slot_, "QUJD");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->received, 3u);
  EXPECT_EQ(first->total, 8u);
  EXPECT_EQ(first->percent, 38);  // 37.5 rounds away from zero

  EXPECT_EQ(append_chunk(slot_, "RE*=").error(), "bad base64");
  // An empty chunk is accepted and adds nothing. Its count of 3 also shows that the refused chunk
  // before it was not counted.
  auto empty = append_chunk(slot_, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->received, 3u);

  // The line break inside is skipped and 5 bytes are added, so 3 + 5 reaches the total of 8.
  auto second = append_chunk(slot_, "REVG\nR0g=");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->received, 8u);
  EXPECT_EQ(second->percent, 100);
  EXPECT_EQ(read(*path), "ABCDEFGH");

  auto checked = check_download(slot_);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, *path);
}

// With a total of 0 there is nothing to compare the received bytes with, so the check accepts any
// count that matches the file.
TEST_F(DownloadTest, UnknownTotalGivesMinusOne) {
  ASSERT_TRUE(begin_download(slot_, "tool.deb", 0));
  EXPECT_EQ(append_chunk(slot_, "QUJD")->percent, -1);
  EXPECT_EQ(append_chunk(slot_, "QUJD")->percent, -1);
  EXPECT_TRUE(check_download(slot_));
}

// Two comparisons are told apart here: the file against the counted bytes ("incomplete download")
// and the count against the announced total ("size mismatch").
TEST_F(DownloadTest, InstallChecksTheFileAgainstTheCounts) {
  ASSERT_TRUE(begin_download(slot_, "tool.deb", 10));
  EXPECT_EQ(check_download(slot_).error(), "incomplete download");  // nothing received
  ASSERT_TRUE(append_chunk(slot_, "QUJDREVGR0g="));                 // 8 bytes
  EXPECT_EQ(check_download(slot_).error(), "size mismatch");

  // The file on disk differs from what was counted.
  std::ofstream(folder_ / "tool.deb", std::ios::app) << "xx";
  // The file now has 10 bytes, equal to the announced total, yet it is refused because only 8 were
  // counted. The comparison with the file therefore comes before the one with the total.
  EXPECT_EQ(check_download(slot_).error(), "incomplete download");
}

TEST_F(DownloadTest, ARemovedFileIsAnOsError) {
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_TRUE(path);
  ASSERT_TRUE(append_chunk(slot_, "QUJD"));
  fs::remove(*path);
  EXPECT_EQ(append_chunk(slot_, "QUJD").error(), "No such file or directory (os error 2)");
  // The same missing file is an OS error for a chunk, which has to open it, but counts as
  // incomplete for the check.
  EXPECT_EQ(check_download(slot_).error(), "incomplete download");
  EXPECT_FALSE(fs::exists(*path));  // chunks never create the file
}

TEST_F(DownloadTest, ASecondBeginTruncatesAndRestarts) {
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_TRUE(append_chunk(slot_, "QUJD"));
  // Starting again with the same name empties the file and resets both numbers: 1 byte of the new
  // total of 4 gives 25 percent.
  auto again = begin_download(slot_, "tool.deb", 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::file_size(*again), 0u);
  auto progress = append_chunk(slot_, "QQ");
  EXPECT_EQ(progress->received, 1u);
  EXPECT_EQ(progress->percent, 25);
}

// A begin empties only the file it names and does not clear the folder, while the count starts
// again from zero.
TEST_F(DownloadTest, AnEarlierFileStaysWhenAnotherBegins) {
  auto first = begin_download(slot_, "one.deb", 0);
  ASSERT_TRUE(append_chunk(slot_, "QUJD"));
  ASSERT_TRUE(begin_download(slot_, "two.deb", 0));
  EXPECT_EQ(read(*first), "ABC");
  EXPECT_EQ(append_chunk(slot_, "QQ")->received, 1u);
}

// A folder planted by someone else must not be written through.
TEST_F(DownloadTest, APlantedLinkIsRefused) {
  // The link leads to a real directory of the same user, so only the link itself can be the reason
  // for the refusal.
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "update folder is not safe: " + folder_.string());
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(append_chunk(slot_, "QQ").error(), "no download in progress");
}

TEST_F(DownloadTest, AFolderOthersCanWriteIsRefused) {
  // The mode is set by chmod afterwards because the one create_directory asks for is reduced by
  // the umask. Write access for the group alone (0770) is enough to refuse; read access for others
  // (0755) is not.
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0777);
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "update folder is not safe: " + folder_.string());
  EXPECT_TRUE(fs::is_empty(folder_));

  ::chmod(folder_.c_str(), 0770);
  EXPECT_FALSE(begin_download(slot_, "tool.deb", 0));
  ::chmod(folder_.c_str(), 0755);  // an older folder of ours that only we can write
  EXPECT_TRUE(begin_download(slot_, "tool.deb", 0));
}

TEST_F(DownloadTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  // The mode is already 0700, so the foreign owner is the only thing left to object to.
  ASSERT_EQ(::chown(folder_.c_str(), 12345, 12345), 0);
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "update folder is not safe: " + folder_.string());
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(DownloadTest, AFileInThePlaceOfTheFolderIsAnError) {
  std::ofstream(folder_) << "x";
  EXPECT_FALSE(begin_download(slot_, "tool.deb", 0));
  EXPECT_EQ(read(folder_), "x");
}

TEST_F(DownloadTest, ADebGoesToTheDesktopOpener) {
  // Prints the argument count and then each argument followed by "|", so a path that was split or
  // joined by extra options would show.
  write_script(root_ / "bin" / "xdg-open", "printf '%s|' \"$#\" \"$@\" > \"" + (root_ / "opened").string() + ".tmp\"; mv \"" +
                                               (root_ / "opened").string() + ".tmp\" \"" + (root_ / "opened").string() + "\"\n");
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_TRUE(append_chunk(slot_, "QUJD"));
  ASSERT_TRUE(start_installer(*path));
  ASSERT_TRUE(wait_for(root_ / "opened"));
  EXPECT_EQ(read(root_ / "opened"), "1|" + *path + "|");
}

TEST_F(DownloadTest, AnAppImageIsMadeExecutableAndRunWithoutArguments) {
  fs::path marker = root_ / "marker";
  std::string script = "#!/bin/sh\nprintf '%s' \"$#\" > '" + marker.string() + ".tmp'; mv '" + marker.string() +
                       ".tmp' '" + marker.string() + "'\n";
  g_autofree char* base64 = g_base64_encode(reinterpret_cast<const guchar*>(script.data()), script.size());
  std::string encoded = base64;
  auto path = begin_download(slot_, "Tool.AppImage", script.size());
  ASSERT_TRUE(path);
  // Eight characters are two whole groups of four, so each part decodes on its own to whole bytes.
  // A cut inside a group would lose the bits left over at the end of the first chunk.
  ASSERT_TRUE(append_chunk(slot_, encoded.substr(0, 8)));
  ASSERT_TRUE(append_chunk(slot_, encoded.substr(8)));
  ASSERT_TRUE(check_download(slot_));
  ASSERT_TRUE(start_installer(*path));
  EXPECT_EQ(mode_of(*path), 0755u);
  ASSERT_TRUE(wait_for(marker));
  EXPECT_EQ(read(marker), "0");
}

TEST_F(DownloadTest, AWindowsInstallerGetsTheSilentUpdateArguments) {
  fs::path marker = root_ / "marker";
  auto path = begin_download(slot_, "setup.exe", 0);
  ASSERT_TRUE(path);
  // Replaces the empty file from begin_download and makes it executable. The system then runs it
  // by its "#!" line in spite of the .exe ending, so the real argument list can be recorded.
  write_script(*path, "printf '%s|' \"$#\" \"$@\" > '" + marker.string() + ".tmp'; mv '" + marker.string() +
                          ".tmp' '" + marker.string() + "'\n");
  ASSERT_TRUE(start_installer(*path));
  ASSERT_TRUE(wait_for(marker));
  EXPECT_EQ(read(marker), "3|/S|/UPDATE|/R|");
}

TEST_F(DownloadTest, AFailedStartNamesTheReason) {
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  // PATH names a directory that does not exist, so the desktop opener cannot be found. The failed
  // start must come back as an error from start_installer.
  auto path = begin_download(slot_, "tool.deb", 0);
  ASSERT_TRUE(path);
  auto started = start_installer(*path);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to start installer: No such file or directory (os error 2)");
}

// ---- Page commands ------------------------------------------------------------------

TEST_F(DownloadTest, CommandsAnswerOnlyTheOwnPageBeforeReadingAnything) {
  for (auto body : {tovra_update_begin, tovra_update_chunk, tovra_update_install}) {
    // ok starts as true so that a false can only come from the reply; called is read right after
    // the body returns, so the refusal must be given during the call.
    bool called = false, ok = true;
    webshell::Json value;
    // The bodies are called directly and not looked up by name, so one name and one set of
    // arguments serve all three.
    auto call = webshell::testing::make_invoke("tovra_update_begin", webshell::Window(),
                                               {{"filename", "tool.deb"}, {"data", "QQ"}},
                                               [&](bool is_ok, webshell::Json reply) {
                                                 called = true;
                                                 ok = is_ok;
                                                 value = std::move(reply);
                                               });
    body(call);
    EXPECT_TRUE(called);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "update: not the application's own page");
  }
  EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
}  // namespace tovra
