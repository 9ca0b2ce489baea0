// The AT codec instance: the registry of the program's templates, the
// transport the program hands over, the queue of outgoing messages and the
// "ATcodec_Commands_Server" thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/atcodec/atcodec_buffer.h"
#include "platform/atcodec/atcodec_tree.h"

// Transport operations, in slot order, with the result of each on success.
struct atcodec_ops_t {
  int32_t (*init)();      // kAtcodecInitReady
  int32_t (*shutdown)();  // kAtcodecShutdownDone
  int32_t (*state)();     // kAtcodecStateActive or kAtcodecStateInactive
  int32_t (*open)();      // kAtcodecOpenDone
  int32_t (*close)();     // kAtcodecCloseDone
  int32_t (*write)(const uint8_t* buffer, int32_t* length);  // kAtcodecWriteDone or ...NotDone
  // length: room in, bytes out (0 nothing yet, negative: the link went away).
  int32_t (*read)(uint8_t* buffer, int32_t* length);  // kAtcodecReadDone
};

inline constexpr int32_t kAtcodecInitReady = 3;
inline constexpr int32_t kAtcodecInitFailed = 2;
inline constexpr int32_t kAtcodecShutdownDone = 5;
inline constexpr int32_t kAtcodecStateInactive = 6;
inline constexpr int32_t kAtcodecStateActive = 7;
inline constexpr int32_t kAtcodecOpenDone = 9;
inline constexpr int32_t kAtcodecCloseDone = 11;
inline constexpr int32_t kAtcodecWriteNotDone = 12;
inline constexpr int32_t kAtcodecWriteDone = 13;
inline constexpr int32_t kAtcodecReadDone = 15;

inline constexpr char kAtcodecServerThreadName[] = "ATcodec_Commands_Server";
inline constexpr int32_t kAtcodecServerPriority = 10;
inline constexpr int32_t kAtcodecServerStackSize = 30000;
// Bytes the server asks of one read; the rest of a longer datagram is the
// transport's to drop.
inline constexpr int32_t kAtcodecReadChunk = 512;
inline constexpr uint32_t kAtcodecOutputSize = 1024;

// Builds an empty registry, keeps a copy of the operations and calls their
// init, which registers the program's templates. init's result when it is
// not kAtcodecInitReady (the codec then stays not ready), else non-zero;
// -1 for a missing operation or a registry that could not be built.
int32_t atcodec_init(const atcodec_ops_t* ops);

// Command templates with their handler, and fixed replies; the message id or -1.
int32_t Add_Hashed(const char* templ, int32_t word_a, atcodec_handler_t handler, int32_t word_b);
int32_t Add_Defined(const char* templ);

// Clears the ready flag; returns value.
int32_t atcodec_exit(int32_t value);
// Ends the server loop after its current pass (and a wait for the ready flag).
void atcodec_stop();
void atcodec_clear_ready();
int32_t atcodec_return_one();
int32_t atcodec_identity(int32_t value);

// Queueing a message: 1 when the codec is not ready or the text does not fit
// into the output area, else the formatter's result. atcodec_flush sends it.
int32_t atcodec_queue_message_va(int32_t id, va_list args);
int32_t atcodec_send(int32_t id, ...);
int32_t atcodec_send_tree(atcodec_tree_t* tree, int32_t id, ...);
int32_t atcodec_queue_message_buffer(int32_t id, atcodec_buffer_t* values);
int32_t atcodec_queue_message(int32_t id, atcodec_buffer_t* values);
// 0 when the pending output went out (or nothing was pending), 1 when the
// codec is not ready or write did not answer kAtcodecWriteDone.
int32_t atcodec_flush();

// Body of the "ATcodec_Commands_Server" thread; the argument is not used.
void atcodec_server_thread(void* arg);
