/*
 * Turns one complete Brotli stream held in memory into a string. The unpacked size is not known
 * beforehand, so the streaming decoder fills a fixed buffer of 4096 bytes round after round. A
 * smart pointer owns the decoder, so every return frees it. Text gathered before a failure is
 * dropped, and the caller gets either the whole text or nothing.
 */
#include "webshell/context.hpp"

#include <array>
#include <memory>

#include <brotli/decode.h>

namespace webshell {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::string> brotli_unpack(const std::vector<std::uint8_t>& packed) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::size_t available_in = packed.size();
  const std::uint8_t* next_in = packed.data();
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is judged, as the last round brings output too. With 1000 of 4096
    // bytes left free, 3096 are new.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the buffer is not one stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is already given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    return std::nullopt;
  }
}

}  // namespace webshell
