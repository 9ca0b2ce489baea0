// Arbitrary datagrams through the command server's line buffer and the
// flight program's templates, and arbitrary text against the list and
// optional-part grammar.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "atcodec_test_support.h"
#include "platform/atcodec/atcodec.h"
#include "platform/atcodec/atcodec_lines.h"
#include "platform/atcodec/atcodec_template.h"

namespace {

// Reads the arguments the way the flight handlers do, strings by their length.
int32_t read_arguments(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* /*reply_id*/,
                       int32_t /*call_word*/) {
  // A word may be a number or the length of a string, and nothing in the arguments tells which, so
  // any word that could be a length is tried as one.
  std::array<char, kAtcodecAreaSize> text{};
  while (atcodec_buffer_used(args) < args->size) {
    const uint32_t word = atcodec_get_u32(args);
    // The first test keeps the text and its NUL inside the array and also keeps the sum in the
    // second from wrapping. The second requires word + 1 bytes to remain.
    if (word < text.size() && atcodec_buffer_used(args) + word < args->size) {
      atcodec_get_string(args, text.data(), word + 1);
      atcodec_put_string(reply, text.data());
    }
  }
  return 0;
}

// Built on the first call and kept for the life of the process, so later inputs do not pay for
// registration again.
const atcodec_tree_t* flight_tree() {
  static atcodec_tree_t tree;
  static const bool built = [] {
    atcodec_init_tree(&tree);
    atcodec_test::register_flight(
        [](const char* t, int32_t a, atcodec_handler_t, int32_t b) {
          return atcodec_register_tree(&tree, t, a, read_arguments, b);
        },
        [](const char* t) { return atcodec_register_fixed_tree(&tree, t); });
    return true;
  }();
  (void)built;
  return &tree;
}

constexpr std::array<const char*, 6> kGrammar = {
    "%d[,%d]\r", "[%d],%s;\r", "%l{%d:%c}\r", "%l{%d(%l{%d})}[;%s.]", "%c%c%d\\[", "x[%d[y%d]]%l{}",
};

// Accepts the replies that read_arguments produces and drops them.
int32_t discard_write(const uint8_t* /*buffer*/, int32_t* /*length*/) {
  return kAtcodecWriteDone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  atcodec_lines_t lines;
  atcodec_lines_reset(&lines);
  // Cuts the input into pieces of the server's read size, so lines longer than one piece are
  // joined across calls. The line state is fresh for each input, which keeps a failure
  // reproducible from that input alone.
  for (size_t at = 0; at < size; at += kAtcodecReadChunk) {
    const size_t count = size - at < kAtcodecReadChunk ? size - at : kAtcodecReadChunk;
    atcodec_lines_feed(&lines, flight_tree(), data + at, static_cast<int32_t>(count),
                       discard_write);
  }
  // The first byte picks the template and the rest is the text to match. A one-byte input
  // therefore matches against an empty text.
  if (size > 0) {
    const char* templ = kGrammar[data[0] % kGrammar.size()];
    atcodec_buffer_t input;
    atcodec_buffer_init_text(&input, reinterpret_cast<const char*>(data + 1),
                             static_cast<uint32_t>(size - 1));
    atcodec_buffer_t tmpl;
    atcodec_buffer_init_text(&tmpl, templ, static_cast<uint32_t>(std::strlen(templ)));
    std::array<uint8_t, 64> decoded{};  // small on purpose: the bound must hold
    atcodec_buffer_t out;
    atcodec_buffer_init_bounded(&out, decoded.data(), decoded.size());
    int32_t consumed = 0;
    atcodec_match(&input, &tmpl, &out, &consumed);
  }
  return 0;
}
