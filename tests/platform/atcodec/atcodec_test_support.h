// The flight program's command templates, in their registration order, and
// handlers that record which template matched and the decoded bytes it got.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/atcodec/atcodec_buffer.h"
#include "platform/atcodec/atcodec_tree.h"

namespace atcodec_test {

// The position in this array is the command number: register_flight pairs entry i with
// record_handler<i> and tests read ids_[i], so a template added or moved here needs the same
// change in Command.
inline constexpr std::array<const char*, 20> kFlightTemplates = {
    "AT*REF=%d,%d\r",
    "AT*PMODE=%d,%d\r",
    "AT*MISC=%d,%d,%d,%d,%d\r",
    "AT*GAIN=%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\r",
    "AT*ANIM=%d,%d,%d\r",
    "AT*VISP=%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\r",
    "AT*VISO=%d,%d\r",
    "AT*CAP=%d\r",
    "AT*ZAP=%d,%d\r",
    "AT*CAD=%d,%d,%d\r",
    "AT*FTRIM=%d\r",
    "AT*MTRIM=%d,%d,%d,%d\r",
    "AT*POL=%d,%d,%d,%d,%d,%d\r",
    "AT*PCMD=%d,%d,%d,%d,%d,%d\r",
    "AT*CONFIG=%d,\"%s\",\"%s\"\r",
    "AT*CTRL=%d,%d,%d\r",
    "AT*LED=%d,%d,%d,%d\r",
    "AT*COMWDG=%d\r",
    "AT*PWM=%d,%d,%d,%d,%d\r",
    "AT*AFLIGHT=%d,%d\r",
};
inline constexpr std::array<const char*, 2> kFlightReplies = {"OK\r", "ERROR\r"};

// Values are indexes into kFlightTemplates. kPcmd, for instance, is 13 and entry 13 is the AT*PCMD
// template.
enum Command : int {
  kRef,
  kPmode,
  kMisc,
  kGain,
  kAnim,
  kVisp,
  kViso,
  kCap,
  kZap,
  kCad,
  kFtrim,
  kMtrim,
  kPol,
  kPcmd,
  kConfig,
  kCtrl,
  kLed,
  kComwdg,
  kPwm,
  kAflight,
};

using Bytes = std::vector<uint8_t>;

struct Call {
  int command;
  Bytes args;  // the decoded argument buffer as the handler saw it
  bool operator==(const Call&) const = default;
};

// Handlers run on the server thread in the thread tests.
struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;

  // The bytes are copied because the record is read after the handler has returned. The copy
  // begins at position, so whatever a handler has already moved past is left out.
  void add(int command, const atcodec_buffer_t* args) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({command, Bytes(args->position, args->start + args->size)});
  }
  std::vector<Call> take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returning the calls and emptying the list happen under one lock, so a call added by another
    // thread lands either in this result or in the next one.
    return std::exchange(calls, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

inline Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// A plain function pointer carries no state, so the command number is built into the function as
// N. The reply parameters stay untouched.
template <int N>
int32_t record_handler(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                       int32_t /*call_word*/) {
  recorder().add(N, args);
  return 0;
}

template <size_t... N>
constexpr std::array<atcodec_handler_t, sizeof...(N)> make_handlers(std::index_sequence<N...>) {
  return {record_handler<static_cast<int>(N)>...};
}

// The size comes from kFlightTemplates, so a new template gets its handler without an edit here.
inline constexpr auto kRecordHandlers =
    make_handlers(std::make_index_sequence<kFlightTemplates.size()>());

// The flight program's words around each handler.
inline constexpr int32_t kWordA = 0;
inline constexpr int32_t kWordB = 3;

// Registers the twenty templates and the two replies; the message ids in order.
template <typename RegisterHashed, typename RegisterDefined>
std::vector<int32_t> register_flight(RegisterHashed hashed, RegisterDefined defined) {
  // Entries 0 to 19 belong to the templates and 20 and 21 to the replies; the tree test relies on
  // those positions.
  std::vector<int32_t> ids;
  for (size_t i = 0; i < kFlightTemplates.size(); ++i) {
    ids.push_back(hashed(kFlightTemplates[i], kWordA, kRecordHandlers[i], kWordB));
  }
  for (const char* reply : kFlightReplies) {
    ids.push_back(defined(reply));
  }
  return ids;
}

inline std::vector<int32_t> register_flight(atcodec_tree_t* tree) {
  return register_flight([tree](const char* t, int32_t a, atcodec_handler_t h,
                                int32_t b) { return atcodec_register_tree(tree, t, a, h, b); },
                         [tree](const char* t) { return atcodec_register_fixed_tree(tree, t); });
}

// Expected decoded buffers.
inline void append_word(Bytes& out, uint32_t value) {
  // Most significant byte first: 290718208 is 0x11540200 and becomes 11 54 02 00.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

inline Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) {
    append_word(out, v);
  }
  return out;
}

// The length word leaves out the closing zero byte, so "TRUE" takes nine bytes: 00 00 00 04, the
// four letters, 00.
inline void append_string(Bytes& out, const std::string& text) {
  append_word(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace atcodec_test
