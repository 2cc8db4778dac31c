// The rule that turns a page's file name into the installer's name in the
// download folder. Whatever it accepts must be a plain name there: no path
// separator, no "." or "..", no leading or trailing dot, 1 to 128 bytes of
// [A-Za-z0-9._-], taken in order from the last path part, and stable when
// the rule is applied again.
#include "fuzz_support.hpp"
#include "src/main/update.hpp"

namespace {

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : whole)
    if (at < part.size() && part[at] == c) ++at;
  return at == part.size();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto name = tovra::sanitize_installer_name(input);
  if (!name) {
    FUZZ_CHECK(name.error() == "bad installer name");
    return 0;
  }

  FUZZ_CHECK(!name->empty() && name->size() <= 128);
  for (char c : *name) FUZZ_CHECK(kept(c));
  FUZZ_CHECK(name->front() != '.' && name->back() != '.');
  FUZZ_CHECK(*name != "." && *name != "..");

  std::size_t slash = input.find_last_of("/\\");
  std::string_view last_part = slash == std::string_view::npos ? input : input.substr(slash + 1);
  FUZZ_CHECK(is_subsequence(*name, last_part));

  auto again = tovra::sanitize_installer_name(*name);
  FUZZ_CHECK(again.has_value() && *again == *name);

  // A recognised installer has a name before its ending: never a hidden
  // file such as ".deb".
  if (tovra::installer_kind(*name)) {
    std::size_t dot = name->find_last_of('.');
    FUZZ_CHECK(dot != std::string::npos && dot > 0);
    std::string ending = lower(name->substr(dot));
    FUZZ_CHECK(ending == ".exe" || ending == ".msi" || ending == ".appimage" || ending == ".deb");
  }
  return 0;
}
