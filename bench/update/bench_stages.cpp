// Where one installer piece's time goes inside a process, stage by stage:
// the page-side string work of a call (run in a JavaScriptCore context of
// this process: the engine of the page, not its process), then the UI
// process's work on the arguments (conversion to UTF-8, the JSON reader,
// the call's arguments, the decoder, the append). The piece is 1 MiB of
// random bytes as base64 (1,398,104 characters), as bench/update sends it.
//
//   bench_stages [ROUNDS]    31 rounds by default; medians in milliseconds
//
// The byte-at-a-time decoder and nlohmann's parser run in the same process
// as baselines of the decoder and the reader.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "src/main/update.hpp"
#include "webshell/app.hpp"
#include "webshell/json_reader.hpp"

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double time_ms(const std::function<void()>& stage) {
  auto start = std::chrono::steady_clock::now();
  stage();
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

volatile std::size_t g_sink;

// The decoder the shell had before its fast path: one table lookup and one
// shift a character. Kept here as the baseline of the decoder's figure.
std::vector<std::uint8_t> decode_bytewise(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) t['A' + i] = std::int8_t(i), t['a' + i] = std::int8_t(26 + i);
    for (int i = 0; i < 10; ++i) t['0' + i] = std::int8_t(52 + i);
    t['+'] = 62, t['/'] = 63, t['='] = -3;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = -2;
    return t;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t pending = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int value = table[c];
    if (value == -2) continue;
    if (value < 0) break;
    pending = (pending << 6) | std::uint32_t(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(pending >> bits));
      pending &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string random_piece() {
  std::vector<guchar> bytes(kPieceBytes);
  for (auto& b : bytes) b = guchar(g_random_int());
  g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
  return text;
}

// A JavaScript stage, timed in the script itself by the native clock `now`
// so that parsing the script text is not counted.
double js_stage_ms(JSCContext* context, const char* body) {
  std::string script = "(function () { const t = now(); " + std::string(body) + "; return now() - t; })()";
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, script.c_str(), -1);
  return jsc_value_to_double(value);
}

double clock_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  const char* name;
  std::function<double()> run;
  std::vector<double> samples = {};
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  if (rounds < 1) rounds = 31;
  const std::string piece = random_piece();
  const std::string args_text = "{\"data\":\"" + piece + "\"}";

  g_autoptr(JSCContext) context = jsc_context_new();
  g_autoptr(JSCValue) now = jsc_value_new_function(context, "now", G_CALLBACK(+[]() { return clock_ms(); }), nullptr,
                                                   nullptr, G_TYPE_DOUBLE, 0);
  jsc_context_set_value(context, "now", now);
  g_autoptr(JSCValue) piece_value = jsc_value_new_string(context, piece.c_str());
  jsc_context_set_value(context, "piece", piece_value);
  g_autoptr(JSCValue) ignored = jsc_context_evaluate(context, "var sink, body = JSON.stringify({data: piece});", -1);
  g_autoptr(JSCValue) body = jsc_context_get_value(context, "body");

  char path[] = "/tmp/bench-stages-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);

  std::vector<Row> rows;
  rows.push_back({"page: JSON.stringify({data: piece})", [&] {
                    return js_stage_ms(context, "sink = JSON.stringify({data: piece})");
                  }});
  rows.push_back({"page: join id, name and body, then indexOf", [&] {
                    return js_stage_ms(context,
                                       "var joined = '7\\n' + JSON.stringify('plugin:app|version') + '\\n' + body;"
                                       "sink = joined.indexOf('\\n', 3)");
                  }});
  rows.push_back({"page: slice of a flat string", [&] {
                    return js_stage_ms(context, "sink = body.slice(1).length");
                  }});
  rows.push_back({"ui: jsc_value_to_string (the bare floor's read)", [&] {
                    return time_ms([&] {
                      g_autofree char* text = jsc_value_to_string(body);
                      g_sink = text[0];
                    });
                  }});
  rows.push_back({"ui: jsc_value_to_string_as_bytes", [&] {
                    return time_ms([&] {
                      g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(body);
                      g_sink = g_bytes_get_size(bytes);
                    });
                  }});
  rows.push_back({"ui: read_json (the layer's reader)", [&] {
                    return time_ms([&] { g_sink = webshell::read_json(args_text)->size(); });
                  }});
  rows.push_back({"ui: nlohmann parse (baseline of the reader)", [&] {
                    return time_ms([&] { g_sink = nlohmann::ordered_json::parse(args_text, nullptr, false).size(); });
                  }});
  rows.push_back({"ui: call's arguments (Invoke, text_view)", [&] {
                    auto args = webshell::read_json(args_text);
                    return time_ms([&] {
                      webshell::Invoke call("tovra_update_chunk", webshell::Window(), std::move(*args), nullptr);
                      g_sink = call.text_view("data")->size();
                    });
                  }});
  rows.push_back({"ui: decode_lenient_base64", [&] {
                    return time_ms([&] { g_sink = tovra::decode_lenient_base64(piece)->size(); });
                  }});
  rows.push_back({"ui: byte-at-a-time decoder (baseline)", [&] {
                    return time_ms([&] { g_sink = decode_bytewise(piece).size(); });
                  }});
  rows.push_back({"ui: append 1 MiB (open, write, close)", [&] {
                    auto bytes = tovra::decode_lenient_base64(piece);
                    return time_ms([&] {
                      int out = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
                      g_sink = std::size_t(::write(out, bytes->data(), bytes->size()));
                      ::close(out);
                    });
                  }});

  for (int r = 0; r < rounds; ++r) {
    for (auto& row : rows) row.samples.push_back(row.run());
    ::truncate(path, 0);
  }
  ::unlink(path);

  std::printf("one piece: %zu base64 characters, %d rounds, medians\n", piece.size(), rounds);
  for (auto& row : rows) std::printf("  %-50s %8.3f ms\n", row.name, median(row.samples));
  auto figure = [&](const char* name) {
    for (auto& row : rows)
      if (std::string_view(row.name).starts_with(name)) return median(row.samples);
    return 0.0;
  };
  std::printf("ratio decoder / byte-at-a-time: %.3f\n",
              figure("ui: decode_lenient") / figure("ui: byte-at-a-time"));
  std::printf("ratio reader / nlohmann: %.3f\n", figure("ui: read_json") / figure("ui: nlohmann"));
  return 0;
}
