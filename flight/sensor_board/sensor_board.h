// The sensor board's serial link: one-byte commands, fixed-length replies,
// the 46-byte frame stream once started, resynchronisation, and the two
// records the board keeps. Only one thread uses the line at a time: the
// bring-up's firmware check, then the Acquisition thread.
//
// Functions that another program links in its own version sit in files of
// their own and reach the link through adc_link(): ouvrir_uart_pic,
// adc_send_command, adc_read_frame, adc_resync, adc_check_test_frame,
// lecture_production_pic, ecriture_production_pic and
// pic_sync_production_config.
#pragma once

#include <cstdint>

#include "flight/sensor_board/adc_frame.h"
#include "flight/sensor_board/pic_records.h"
#include "platform/com/vp_com.h"
#include "platform/com/vp_com_serial.h"
#include "platform/com/vp_com_socket.h"

inline constexpr char kAdcDevice[] = "/dev/ttyPA2";

// Link states.
inline constexpr int32_t kAdcLinkClosed = 1;
inline constexpr int32_t kAdcLinkOpen = 2;
inline constexpr int32_t kAdcLinkAcquiring = 3;
inline constexpr int32_t kAdcLinkStopRequested = 4;

// Command bytes.
inline constexpr int32_t kAdcCmdStart = 1;
inline constexpr int32_t kAdcCmdStop = 2;
inline constexpr int32_t kAdcCmdResync = 3;
inline constexpr int32_t kAdcCmdTestFrame = 4;
inline constexpr int32_t kAdcCmdVersion = 5;
inline constexpr int32_t kAdcCmdUltrasound22Hz = 7;
inline constexpr int32_t kAdcCmdUltrasound25Hz = 8;
inline constexpr int32_t kAdcCmdWriteProduction = 13;
inline constexpr int32_t kAdcCmdReadProduction = 14;
inline constexpr int32_t kAdcCmdHardVersion = 15;
inline constexpr int32_t kAdcCmdSeparationOn = 16;
inline constexpr int32_t kAdcCmdSeparationOff = 17;
inline constexpr int32_t kAdcCmdWriteCalibration = 18;
inline constexpr int32_t kAdcCmdReadCalibration = 19;
inline constexpr int32_t kAdcCmdBoardCalibration = 20;
inline constexpr int32_t kAdcCmdUltrasoundOn = 21;
inline constexpr int32_t kAdcCmdUltrasoundTest = 22;

// Board firmware versions (major << 16 | minor) that change the protocol.
inline constexpr uint32_t kPicVersionFrames = 0x4002B;       // 4.43: the frame we read
inline constexpr uint32_t kPicVersionCalibration = 0x40027;  // the calibration record
inline constexpr uint32_t kPicVersionHardVersion = 0x40022;  // the hardware-version request

// One budget for a whole reply or frame.
inline constexpr int32_t kPicReadBudgetUs = 20000;
// The board writes a record to its flash after receiving it.
inline constexpr uint32_t kPicRecordWritePauseMs = 50;
inline constexpr int32_t kPicVersionReplySize = 4;
inline constexpr int32_t kPicTestReplySize = 6;
// Resync: the board ends its answer with this many 0xFF; a longer search fails.
inline constexpr int32_t kAdcResyncRun = 8;
inline constexpr int32_t kAdcResyncBudget = 81;
// The line's driver request that empties its receive queue.
inline constexpr unsigned long kAdcFlushRequest = 2;

// The link record: the serial link object, its configuration, connection and
// socket, the functions the open socket handed back (NULL while closed), and
// what the program learnt of the board.
struct adc_link_t {
  vp_com_t com;
  vp_com_serial_config_t config;
  vp_com_connection_t connection;
  vp_com_socket_t socket;
  vp_com_read_t read;
  vp_com_write_t write;
  int32_t state;     // link state, kAdcLinkClosed at load
  int32_t started;   // 1 after an accepted start command
  uint32_t version;  // board firmware, major << 16 | minor
  uint8_t hard_version;
  // The board's production record as the firmware check read it; trusted
  // only when the read succeeded and the board's records were not lost.
  pic_production_record_t board_production;
  int32_t production_valid;
  int32_t records_lost;  // a reprogramming could not keep the board's records
  // The budget of one guarded read, kPicReadBudgetUs; a slower peer (a
  // simulated board on a loaded machine) may be given more.
  int32_t read_budget_us;
};

adc_link_t* adc_link();

int ouvrir_uart_pic();
int fermeture_uart_pic();
int adc_stop();
// Writes an accepted command byte; others log and write nothing.
int adc_send_command(int32_t code);
// The guarded read of count bytes within one budget (20 ms): 0xBB0000, -1 on a
// time-out (logged), or the read function's error.
int pic_read_select(int32_t count, uint8_t* buffer);
int lecture_version_pic(uint32_t* out);
int lecture_production_pic(uint32_t version, pic_production_record_t* out);
int lecture_calibration_pic(uint32_t version, pic_calibration_record_t* out);
int ecriture_production_pic(uint32_t version, const pic_production_record_t* record);
int ecriture_calibration_pic(uint32_t version, const pic_calibration_record_t* record);
// The production record the configuration describes.
int pic_production_from_config(pic_production_record_t* out);
// Copies the board's production record into the configuration when it
// differs from it, and queues a save. Returns 0.
int pic_sync_production_config();
int adc_read_frame(adc_frame_t* frame);
int adc_resync();
int adc_check_test_frame();
uint32_t pic_get_version();
uint8_t pic_get_hard_version();
int32_t adc_get_link_state();
void adc_nop();

// Shared by the link's operations.
// Writes bytes through the open line: its result, or -1 when it is closed.
int adc_write_bytes(const uint8_t* bytes, int32_t count);
// A command byte without the accepted-list check.
int adc_write_command(int32_t code);
// A command and its fixed-length reply.
int adc_ask(int32_t code, int32_t count, uint8_t* reply);
// A command and the record it carries, then the board's flash-write pause.
int adc_send_record(int32_t code, const uint8_t* bytes, int32_t count);
// pic_read_select that also tells a time-out from a read-function error.
int pic_read_timed(int32_t count, uint8_t* buffer, bool* timed_out);
// Sets every key of the production record's table from a record; the 16-bit
// value is taken signed or unsigned as the program reads it.
void pic_production_to_config(const pic_production_record_t* record, bool pwm_ref_signed);
