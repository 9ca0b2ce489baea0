// File operations on the flash that other threads call directly: records of
// previous runs, the calibration record, the black box, the firmware images.
// Each returns 0 on success and -1 on failure unless stated; an operation on
// a file that is not open returns -1. Paths are system paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/flash/flash_records.h"

// The black box wraps past this many bytes, going on from its fifth byte.
inline constexpr long kBlackboxWrapOffset = 0x600000;
inline constexpr long kBlackboxRestartOffset = 4;

// Rewrites a whole file without ever leaving it half written: the bytes go to
// a temporary file beside it, which replaces the file once complete and on
// the flash.
int flash_write_file(const char* path, const uint8_t* bytes, size_t size);
// The same with a writer that fills the stream; the writer returns 0 on
// success.
using flash_writer_t = int (*)(FILE* out, void* context);
int flash_write_file_with(const char* path, flash_writer_t writer, void* context);
// Reads exactly size bytes from the start of a file.
int flash_read_file(const char* path, uint8_t* bytes, size_t size);

int flashmgr_prepare();
int flashmgr_sync();

int flashmgr_open_emergency();
int flashmgr_read_emergency(emergency_record_t* record);  // -1 at the end
int flashmgr_close_emergency();
int flashmgr_append_emergency(const emergency_record_t* record);

int flashmgr_open_exception();
int flashmgr_read_exception(uint32_t* code);  // -1 at the end
int flashmgr_close_exception();
int flashmgr_append_exception(uint32_t code);

int flashmgr_read_calibrations(calibrations_record_t* record);
int flashmgr_write_calibrations(const calibrations_record_t* record);

int flashmgr_open_blackbox();
// Returns the count written, -1 when the file is not open.
int32_t flashmgr_append_blackbox(const void* bytes, size_t count);
int flashmgr_close_blackbox();

// The motor controllers' image, read whole into a buffer with a NUL after it.
int flashmgr_open_blc_hex();
// The image and its length; NULL (length 0) when not open or not read whole.
uint8_t* flashmgr_read_blc_hex(size_t* length);
int flashmgr_close_blc_hex();
int flashmgr_backup_blc_hex();
int flashmgr_restore_blc_backup();

// A file received on the control port, read whole (no NUL added).
int flashmgr_open_pic_hex();
uint8_t* flashmgr_read_pic_hex(size_t* length);
int flashmgr_close_pic_hex();
int flashmgr_remove_pic_hex();
