/*
 * Runs a single shared codec: a template registry, a copied set of transport operations and an
 * area of formatted text waiting to be sent. atcodec_init builds the registry and starts the
 * transport, then raises the ready flag, which lets queueing, flushing and the waiting server
 * thread go ahead. Messages are formatted into the output area under the codec mutex and leave
 * together at the next flush. The server thread opens the transport, polls it, hands received
 * bytes to the line splitter, then closes and reopens it until the run flag falls.
 */
#include "platform/atcodec/atcodec.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/atcodec/atcodec_lines.h"
#include "platform/atcodec/atcodec_template.h"
#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"

namespace {

// The transport is polled at the control cycle's period.
constexpr uint64_t kServerPollMs = 5;
// Room the transport may fill; the server asks for kAtcodecReadChunk of it.
constexpr int32_t kChunkAreaSize = 2048;
static_assert(kAtcodecReadChunk <= kChunkAreaSize);

struct Codec {
  atcodec_tree_t tree;
  bool tree_built;
  atcodec_ops_t ops;
  std::atomic<bool> ready;
  std::atomic<bool> run;
  uint8_t output[kAtcodecOutputSize];  // queued messages, guarded by the codec mutex
  // Bytes of output in use, and so the offset of the next message; a message's NUL is not counted,
  // so the next message overwrites it.
  uint32_t output_fill;
};

Codec g_codec;

struct CodecSync {
  sup_mutex_t mutex;
  sup_cond_t cond;  // the ready flag and the run flag
};

int32_t create_sync(CodecSync* sync) {
  int32_t result = sup_mutex_init(&sync->mutex, 0);
  if (result == 0) {
    result = sup_cond_init(&sync->cond, &sync->mutex);
  }
  return result;
}

// Created once, on first use by init, stop or the server, whichever comes first.
CodecSync* codec_sync() {
  // The language initialises both statics once even when threads arrive together, and a failed
  // creation is remembered, so later calls give null again instead of retrying.
  static CodecSync sync;
  static const int32_t status = create_sync(&sync);
  return status == 0 ? &sync : nullptr;
}

class CodecLock {
 public:
  explicit CodecLock(CodecSync* sync) : sync_(sync) { sup_mutex_lock(&sync_->mutex); }
  CodecLock(const CodecLock&) = delete;
  CodecLock& operator=(const CodecLock&) = delete;
  ~CodecLock() { sup_mutex_unlock(&sync_->mutex); }

 private:
  CodecSync* sync_;
};

bool ops_complete(const atcodec_ops_t* ops) {
  return ops != nullptr && ops->init != nullptr && ops->shutdown != nullptr &&
         ops->state != nullptr && ops->open != nullptr && ops->close != nullptr &&
         ops->write != nullptr && ops->read != nullptr;
}

int32_t queue_formatted(const atcodec_tree_t* tree, int32_t id, const atcodec_getters_t* getters,
                        atcodec_buffer_t* values, va_list* args) {
  CodecSync* sync = codec_sync();
  if (!g_codec.ready || sync == nullptr || !g_codec.tree_built) {
    return 1;
  }
  const char* templ = atcodec_tree_template(tree, id);
  if (templ == nullptr) {
    return 1;
  }
  atcodec_buffer_t tmpl;
  atcodec_buffer_init_text(&tmpl, templ, static_cast<uint32_t>(std::strlen(templ)));
  CodecLock lock(sync);
  // A message that does not fit into the room left is refused whole.
  atcodec_buffer_t out;
  // The cursor covers only the free tail: with 1000 of 1024 bytes used, a message has 24 bytes,
  // which is 23 characters and the NUL.
  atcodec_buffer_init_bounded(&out, g_codec.output + g_codec.output_fill,
                              kAtcodecOutputSize - g_codec.output_fill);
  int32_t length = 0;
  const int32_t result = atcodec_format(&out, &length, &tmpl, getters, values, args);
  if (result == 0) {
    g_codec.output_fill += static_cast<uint32_t>(length);
  }
  return result;
}

int32_t queue_va(const atcodec_tree_t* tree, int32_t id, va_list args) {
  va_list copy;
  // A va_list parameter may have decayed to a pointer, so its address cannot be passed on as
  // va_list*; the local copy can.
  va_copy(copy, args);
  const int32_t result =
      queue_formatted(tree, id, &atcodec_value_getters[kAtcodecGettersVariadic], nullptr, &copy);
  va_end(copy);
  return result;
}

void wait_until_ready(CodecSync* sync) {
  CodecLock lock(sync);
  // Blocking, not yielding: under SCHED_RR a yield loop would starve every
  // lower-priority thread while the transport is not up.
  while (!g_codec.ready && g_codec.run) {
    sup_cond_wait(&sync->cond);
  }
}

void close_pass(const atcodec_ops_t& ops) {
  if (ops.close() != kAtcodecCloseDone) {
    g_codec.run = false;
  }
}

// One pass of reads between open and close.
void serve_pass(const atcodec_ops_t& ops, atcodec_lines_t* lines, uint8_t* chunk) {
  for (;;) {
    sup_thread_delay(kServerPollMs);
    // count carries the request in and the answer out, so it is set again before each read.
    int32_t count = kAtcodecReadChunk;
    if (ops.read(chunk, &count) != kAtcodecReadDone || count < 0) {
      return;
    }
    if (count == 0) {
      continue;
    }
    if (count > kAtcodecReadChunk) {
      count = kAtcodecReadChunk;
    }
    // The link state is asked for only after a chunk that held a carriage return. The run flag is
    // not tested in this loop, so a stop takes effect once the pass returns.
    if (atcodec_lines_feed(lines, &g_codec.tree, chunk, count, ops.write) > 0 &&
        ops.state() != kAtcodecStateActive) {
      return;
    }
  }
}

}  // namespace

int32_t atcodec_init(const atcodec_ops_t* ops) {
  CodecSync* sync = codec_sync();
  if (!ops_complete(ops) || sync == nullptr) {
    return -1;
  }
  g_codec.ready = false;
  if (g_codec.tree_built) {
    atcodec_free_tree(&g_codec.tree);
    g_codec.tree_built = false;
  }
  if (atcodec_init_tree(&g_codec.tree) != 0) {
    return -1;
  }
  // Set before the operations' init runs, because Add_Hashed and Add_Defined refuse to register
  // while it is false.
  g_codec.tree_built = true;
  atcodec_tree_build(&g_codec.tree);
  g_codec.ops = *ops;
  const int32_t result = g_codec.ops.init();
  if (result != kAtcodecInitReady) {
    return result;
  }
  // Raising ready and broadcasting under the mutex keeps the server from testing the flag, missing
  // the wake-up and then sleeping on. Resetting the fill drops text queued before a repeated init.
  CodecLock lock(sync);
  g_codec.output_fill = 0;
  g_codec.ready = true;
  sup_cond_broadcast(&sync->cond);
  return result;
}

int32_t Add_Hashed(const char* templ, int32_t word_a, atcodec_handler_t handler, int32_t word_b) {
  if (!g_codec.tree_built) {
    return kAtcodecNoNode;
  }
  return atcodec_register_tree(&g_codec.tree, templ, word_a, handler, word_b);
}

int32_t Add_Defined(const char* templ) {
  if (!g_codec.tree_built) {
    return kAtcodecNoNode;
  }
  return atcodec_register_fixed_tree(&g_codec.tree, templ);
}

int32_t atcodec_exit(int32_t value) {
  atcodec_clear_ready();
  return value;
}

void atcodec_stop() {
  CodecSync* sync = codec_sync();
  if (sync == nullptr) {
    // No server can be waiting in this case, since its thread body returns early without the
    // mutex, so the flag alone is enough.
    g_codec.run = false;
    return;
  }
  CodecLock lock(sync);
  g_codec.run = false;
  sup_cond_broadcast(&sync->cond);
}

void atcodec_clear_ready() {
  g_codec.ready = false;
}

int32_t atcodec_return_one() {
  return 1;
}

int32_t atcodec_identity(int32_t value) {
  return value;
}

int32_t atcodec_queue_message_va(int32_t id, va_list args) {
  return queue_va(&g_codec.tree, id, args);
}

int32_t atcodec_send(int32_t id, ...) {
  va_list args;
  va_start(args, id);
  const int32_t result = queue_va(&g_codec.tree, id, args);
  va_end(args);
  return result;
}

int32_t atcodec_send_tree(atcodec_tree_t* tree, int32_t id, ...) {
  va_list args;
  va_start(args, id);
  const int32_t result = queue_va(tree == nullptr ? &g_codec.tree : tree, id, args);
  va_end(args);
  return result;
}

int32_t atcodec_queue_message_buffer(int32_t id, atcodec_buffer_t* values) {
  return queue_formatted(&g_codec.tree, id, &atcodec_value_getters[kAtcodecGettersBuffer], values,
                         nullptr);
}

int32_t atcodec_queue_message(int32_t id, atcodec_buffer_t* values) {
  return atcodec_queue_message_buffer(id, values);
}

int32_t atcodec_flush() {
  CodecSync* sync = codec_sync();
  if (!g_codec.ready || sync == nullptr) {
    return 1;
  }
  CodecLock lock(sync);
  int32_t result = 0;
  if (g_codec.output_fill > 0) {
    auto length = static_cast<int32_t>(g_codec.output_fill);
    if (g_codec.ops.write(g_codec.output, &length) != kAtcodecWriteDone) {
      result = 1;
    }
    // The area is emptied even when write failed, so an unsent batch is dropped rather than sent
    // ahead of later messages.
    g_codec.output_fill = 0;
  }
  return result;
}

void atcodec_server_thread(void* /*arg*/) {
  CodecSync* sync = codec_sync();
  if (sync == nullptr) {
    return;
  }
  g_codec.run = true;
  std::fputs("Thread AT Commands Server Start", stdout);
  std::fflush(stdout);
  wait_until_ready(sync);
  const atcodec_ops_t ops = g_codec.ops;
  atcodec_lines_t lines;
  uint8_t chunk[kChunkAreaSize];
  while (g_codec.run) {
    // A failed open lowers the run flag but still falls through to close_pass, so close is called
    // once for each open.
    if (ops.open() != kAtcodecOpenDone) {
      g_codec.run = false;
    }
    // A half-received line belongs to the previous connection, so each pass starts with an empty
    // line buffer.
    atcodec_lines_reset(&lines);
    if (ops.state() == kAtcodecStateActive) {
      serve_pass(ops, &lines, chunk);
    }
    close_pass(ops);
  }
  // If atcodec_stop ended the wait before any atcodec_init, the copied table is still all null and
  // there is nothing to shut down.
  if (ops.shutdown != nullptr) {
    ops.shutdown();
  }
}
