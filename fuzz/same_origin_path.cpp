// The "next" value of the sign-in hand-off: the path part of an address. It
// must never name a host: it starts with "/" and, when longer than that,
// never with "//"; put after an origin it leaves that origin's host alone.
#include "fuzz_support.hpp"
#include "url.hpp"
#include "webshell/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = tovra::url::same_origin_path(fuzz::as_text(data, size));

  FUZZ_CHECK(!path.empty() && path.front() == '/');
  if (path.size() > 1) FUZZ_CHECK(path.compare(0, 2, "//") != 0);

  std::string joined = "https://host.invalid" + path;
  if (auto parsed = webshell::parse_address(joined)) FUZZ_CHECK(parsed->host == "host.invalid");
  return 0;
}
