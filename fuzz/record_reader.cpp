// The reader of the stored sign-in record. Beyond not crashing: whatever it
// accepts passes the record checks, survives a write and re-read unchanged,
// and agrees with what the ordinary JSON parser sees in the same text.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "net.hpp"

namespace {

using nlohmann::json;
using tovra::net::SharedRecord;

void check_against_dom(const json& document, const SharedRecord& record) {
  FUZZ_CHECK(document.is_object() || document.is_array());
  if (document.is_object()) {
    FUZZ_CHECK(document.at("user_id") == record.user_id);
    FUZZ_CHECK(document.at("refresh_token") == record.refresh_token);
    if (document.contains("updated_at")) FUZZ_CHECK(document.at("updated_at") == record.updated_at);
    return;
  }
  FUZZ_CHECK(document.size() == 3 || document.size() == 4);
  FUZZ_CHECK(document[1] == record.user_id);
  FUZZ_CHECK(document[2] == record.refresh_token);
  if (document.size() == 4) FUZZ_CHECK(document[3] == record.updated_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto record = tovra::net::parse_shared_record(text);
  if (!record) return 0;

  FUZZ_CHECK(record->v == 1);
  FUZZ_CHECK(tovra::net::valid_user_id(record->user_id));
  FUZZ_CHECK(record->refresh_token.size() >= 16 && record->refresh_token.size() <= 4096);
  FUZZ_CHECK(tovra::net::valid_token_chars(record->refresh_token));

  // Accepted text is well-formed JSON to the ordinary parser too.
  json document = json::parse(text, nullptr, false);
  FUZZ_CHECK(!document.is_discarded());
  check_against_dom(document, *record);

  std::string written = tovra::net::shared_record_to_json(*record);
  auto reread = tovra::net::parse_shared_record(written);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *record);
  return 0;
}
