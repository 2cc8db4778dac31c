// Median parse time of two addresses with parse_address and with GLib's
// g_uri_parse of the same text, measured in the same run, batch by batch in
// turn so that both see the same machine. Prints the medians and the ratio
// (parse_address / g_uri_parse).
//
//   bench_address [BATCHES]    101 batches of 2000 parses each by default
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "webshell/address.hpp"

namespace {

constexpr int kParsesPerBatch = 2000;

std::size_t code_points(std::string_view text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// An own-page address of exactly 200 characters, with brackets, a bar and
// Persian text in its query, as the panel's pages write them.
std::string own_page_address() {
  std::string text =
      "https://app.tovra.ir/own/b?standalone=1&f[a]=1&filter[subject]=\u0634\u06cc\u0645\u06cc"
      "&filter[level]=\u067e\u06cc\u0634\u0631\u0641\u062a\u0647&sort[by]=date|desc"
      "&q=\u0645\u0648\u0627\u062f \u0646\u0627\u0646\u0648&page=2#results";
  while (code_points(text) < 200) text.insert(text.find('#'), "x");
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Parse>
double batch_ns(const std::string& text, Parse parse) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kParsesPerBatch; ++i) parse(text);
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / kParsesPerBatch;
}

volatile std::size_t g_sink;  // keeps the parses from being optimised away

void ours(const std::string& text) {
  auto address = webshell::parse_address(text);
  g_sink = address ? address->text.size() : 0;
}

void glib(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  g_sink = uri ? 1 : 0;
  if (uri) g_uri_unref(uri);
}

bool report(const char* name, const std::string& text, int batches) {
  if (!webshell::parse_address(text)) {
    std::printf("%s: parse_address refuses the text\n", name);
    return false;
  }
  g_autoptr(GError) error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::printf("%s: g_uri_parse refuses the text: %s\n", name, error->message);
    return false;
  }
  g_uri_unref(uri);
  std::vector<double> ours_ns, glib_ns;
  for (int i = 0; i < batches; ++i) {
    ours_ns.push_back(batch_ns(text, ours));
    glib_ns.push_back(batch_ns(text, glib));
  }
  double a = median(ours_ns), b = median(glib_ns);
  std::printf("%-16s %3zu chars  parse_address %7.1f ns  g_uri_parse %7.1f ns  ratio %.2f\n", name,
              code_points(text), a, b, a / b);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
  bool ok = report("panel address", "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14", batches);
  ok = report("own-page address", own_page_address(), batches) && ok;
  return ok ? 0 : 1;
}
