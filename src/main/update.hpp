// Installer updates: the panel page hands over a newer installer in base64
// pieces; the shell stores it in the temporary directory, starts it and exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace tovra {

struct PendingDownload {
  std::string path;
  std::uint64_t total = 0;     // as declared by the page; 0 when not declared
  std::uint64_t received = 0;  // bytes appended so far
};

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;  // -1 when the total is unknown
};

// The download in progress behind one lock. A holder that fails (throws)
// while holding it poisons it for good, as the state may be half-written.
class UpdateSlot {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    std::optional<PendingDownload>& operator*() const { return slot_->pending_; }
    std::optional<PendingDownload>* operator->() const { return &slot_->pending_; }

   private:
    friend class UpdateSlot;
    explicit Guard(UpdateSlot& slot);

    UpdateSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // The held slot, or "state poisoned".
  std::expected<Guard, std::string> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::optional<PendingDownload> pending_;
  std::atomic<bool> poisoned_{false};
};

enum class InstallerKind { exe, msi, appimage, deb };

// The installer's file name from what the page sent: its last path part, only
// [A-Za-z0-9._-] kept, no leading or trailing dots, 1 to 128 bytes.
std::expected<std::string, std::string> sanitize_installer_name(std::string_view filename);

// The kind by the name's ending, ASCII case ignored; nothing for other names.
std::optional<InstallerKind> installer_kind(std::string_view name);

// Base64 that skips blanks, stops at the first "=" and drops left-over bits.
std::expected<std::vector<std::uint8_t>, std::string> decode_lenient_base64(std::string_view text);

// received / total in whole percent (halves away from zero, at most 100);
// -1 when the total is 0.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

// The download folder: "tovra-update" in TMPDIR (or /tmp).
std::string update_folder_path();

// The steps of the page commands without the page: each takes the slot and
// the arguments already read.
std::expected<std::string, std::string> begin_download(UpdateSlot& slot, std::string_view filename,
                                                       std::uint64_t total);
std::expected<UpdateProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data);
// The path of a complete download.
std::expected<std::string, std::string> check_download(UpdateSlot& slot);
// Starts the installer at `path` by its kind, not waited for.
std::expected<void, std::string> start_installer(const std::string& path);

// Page commands (event-loop thread); only the application's own page may call them.
void tovra_update_begin(webshell::Invoke& call);
void tovra_update_chunk(webshell::Invoke& call);
void tovra_update_install(webshell::Invoke& call);

// Sends tovra://update-progress to every page.
webshell::Status emit_update_progress(const UpdateProgress& progress);

// Gives the installer a moment to start, then ends the shell with status 0.
void installer_exit_thread();

}  // namespace tovra
