// The flight program's side of the AT codec: the transport that hands the
// datagrams of UDP port 5556 to the "ATcodec_Commands_Server" thread, the
// descriptor of that port for the communication server, the registration of
// the command templates, the sequence-number rule, and the commands' effects.
//
// atcmd_init (with the command table) and the handlers sit in files of their
// own: another program links its own protocol in their place. They reach the
// transport, the sequence rule and the effects through the functions below,
// never through file-static state; the command table is the data that each
// protocol hands to atcmd_register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/atcodec/atcodec.h"
#include "platform/com/vp_com_socket.h"

inline constexpr int32_t kAtcmdPort = 5556;
inline constexpr int32_t kAtcmdBacklog = 1;
// One datagram is kept, cut to this many bytes; the codec takes at most
// kAtcodecReadChunk of it.
inline constexpr int32_t kAtcmdReceiveSize = 1024;
// Replies go to every host of the aircraft's own subnet, at the command port.
inline constexpr char kAtcmdReplyAddress[] = "192.168.1.255";
// The registrant words stored with each template; the codec does not read them.
inline constexpr int32_t kAtcmdRegistrantWordA = 0;
inline constexpr int32_t kAtcmdRegistrantWordB = 3;

// --- Transport: the atcodec_ops_t slots ---

// Registers the program's commands and replies (atcmd_register with the
// program's table): kAtcodecInitReady, or kAtcodecInitFailed.
int32_t atcmd_init();
// The codec not ready, STATE_ATCODEC_ON cleared: kAtcodecShutdownDone.
int32_t atcmd_shutdown();
// kAtcodecStateActive while STATE_ATCODEC_ON is set, else kAtcodecStateInactive.
int32_t atcmd_state();
int32_t atcmd_open();   // kAtcodecOpenDone
int32_t atcmd_close();  // kAtcodecCloseDone
// Broadcasts the bytes to kAtcmdReplyAddress at kAtcmdPort, opening the reply
// socket on first use: kAtcodecWriteDone while the socket exists (a failed
// send included), kAtcodecWriteNotDone without one.
int32_t atcmd_write(const uint8_t* buffer, int32_t* length);
// Waits for a datagram, copies at most *length bytes of it (the rest is
// dropped), gives the count back in *length and empties the area:
// kAtcodecReadDone.
int32_t atcmd_read(uint8_t* buffer, int32_t* length);

// The seven operations in slot order, for atcodec_init.
extern const atcodec_ops_t atcmd_ops;

// Creates the receive area's mutex and condition (once): 0, or -1.
int32_t atcmd_receive_init();

// --- The command port on the communication server ---

// Server, UDP, kAtcmdPort, backlog 1, the two callbacks below; the other
// fields zero.
void atcmd_server_config(vp_com_socket_t* socket);
// Connect (0): the server's time-out armed, the listener busy, the client
// kept, the sequence number back to 0. Disconnect (1): the client forgotten,
// the listener free. Returns 0.
int atcmd_server_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                       vp_com_write_t write);
// Any datagram resets the command watchdog; it then replaces whatever the
// codec thread has not taken yet. Returns 0.
int atcmd_server_receive(vp_com_socket_t* client, const uint8_t* data, int32_t* length,
                         uint32_t sender);

// --- Registration ---

struct atcmd_command_t {
  const char* templ;
  atcodec_handler_t handler;
};

// Room for the ids of the longest command table of any program.
inline constexpr size_t kAtcmdMaxCommands = 32;

struct atcmd_message_ids_t {
  int32_t commands[kAtcmdMaxCommands];
  int32_t command_count;
  int32_t ok;
  int32_t error;
};

// Registers the commands in order with Add_Hashed, then the replies "OK\r"
// and "ERROR\r" with Add_Defined, creates the receive area and sets
// STATE_ATCODEC_ON: kAtcodecInitReady. A registration that fails is logged
// with its template and ends the registration with kAtcodecInitFailed.
int32_t atcmd_register(const atcmd_command_t* commands, size_t count);
// The ids of the last registration.
const atcmd_message_ids_t* atcmd_message_ids();

// --- Sequence numbers ---

// The last accepted number := value (0 at each connect of the command port).
void atcmd_set_last_seq(uint32_t value);
// 1 when seq is greater than the last accepted number, compared unsigned; it
// then becomes the last accepted one. 0 for an older or equal number.
int32_t atcmd_accept_seq(uint32_t seq);

// --- Decoded arguments ---

// The next %d argument.
int32_t atcmd_arg(atcodec_buffer_t* args);
// The next %s argument into text (room bytes, NUL included): 0, or -1 when
// it does not fit or is not whole (text is then empty).
int32_t atcmd_arg_string(atcodec_buffer_t* args, char* text, size_t room);

// --- Effects of the commands ---

// The camera pipelines and the detection stage, as the video side installs
// them. Until then, and for each entry left NULL, the commands that reach
// them do nothing.
inline constexpr int32_t kAtcmdPipelineDownward = 0;
inline constexpr int32_t kAtcmdPipelineFront = 1;
struct atcmd_video_links_t {
  // Queues a message for a stage of one of the two camera pipelines.
  int32_t (*pipeline_post)(int32_t pipeline, int32_t stage, int32_t message, int32_t parameter,
                           void* data);
  int32_t (*detect_set_camera)(int32_t type, int32_t parameter);
  void (*set_color_detection)(int32_t enabled);
};
// NULL brings the do-nothing links back. Installed before the codec thread runs.
void atcmd_set_video_links(const atcmd_video_links_t* links);

// AT*CAP: message 0 to the downward pipeline's picture hand-over, which has
// no message handler.
inline constexpr int32_t kAtcmdCaptureStage = 1;
inline constexpr int32_t kAtcmdCaptureMessage = 0;
void atcmd_capture();
// AT*ZAP: the channel (above 3 unsigned: 4, "next mode") in a static word
// whose address goes with message 7 to the front pipeline's video mixer.
inline constexpr int32_t kAtcmdZapStage = 5;
inline constexpr int32_t kAtcmdZapMessage = 7;
inline constexpr uint32_t kAtcmdZapChannelMax = 3;
inline constexpr int32_t kAtcmdZapNext = 4;
void atcmd_zap(uint32_t channel);
// AT*CAD: the detection stage's camera and tag scale (a float's bits);
// camera type 2 also switches the coloured-tag detection on, any other off.
inline constexpr int32_t kAtcmdCadColorType = 2;
void atcmd_detect_camera(int32_t type, int32_t parameter);
// AT*COMWDG: a set watchdog bit is logged and cleared.
void atcmd_com_watchdog();
// AT*PWM: any value non-zero hands the motors to the direct PWM state; all
// zero puts the control back to its init state and stops the motors.
void atcmd_pwm(int32_t m0, int32_t m1, int32_t m2, int32_t m3);
// AT*AFLIGHT: CONTROL:autonomous_flight := 1 for a non-zero flag, else 0.
void atcmd_autonomous_flight(int32_t flag);

// --- The flight program's commands ---

inline constexpr size_t kAtcmdCommandCount = 20;
// In registration order; no two share a prefix.
extern const std::array<atcmd_command_t, kAtcmdCommandCount> kAtcmdCommands;

// The handlers: each reads the sequence number first and carries the
// command out only when it is newer. Results are not used.
int32_t atcmd_handle_ref(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_pmode(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                           int32_t call_word);
int32_t atcmd_handle_misc(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_gain(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_anim(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_visp(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_viso(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_cap(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_zap(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_cad(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_ftrim(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                           int32_t call_word);
int32_t atcmd_handle_mtrim(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                           int32_t call_word);
int32_t atcmd_handle_pol(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_pcmd(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_config(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                            int32_t call_word);
int32_t atcmd_handle_ctrl(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                          int32_t call_word);
int32_t atcmd_handle_led(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_comwdg(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                            int32_t call_word);
int32_t atcmd_handle_pwm(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word);
int32_t atcmd_handle_aflight(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                             int32_t call_word);
