// The layer's JSON reader against nlohmann's parser: both take and refuse the
// same texts (within the nesting limit) and read them to the same value.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "webshell/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  // nlohmann skips a leading byte-order mark; the reader refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(!webshell::read_json(text));
    return 0;
  }
  // A NUL byte is never valid JSON (raw controls are not allowed in strings
  // either); nlohmann stops reading at one as if the text ended there.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!webshell::read_json(text));
    return 0;
  }
  auto ours = webshell::read_json(text);
  auto theirs = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!ours) {
    if (ours.error() == webshell::JsonError::syntax) FUZZ_CHECK(theirs.is_discarded());
    return 0;
  }
  FUZZ_CHECK(!theirs.is_discarded());
  FUZZ_CHECK(ours->dump() == theirs.dump());
  return 0;
}
