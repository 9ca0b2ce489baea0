// The start-up reports of the incident records that earlier runs left.
#include <cstdint>

#include "flight/main/emergency.h"
#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"

namespace {

// Prints what earlier runs left in flash, to standard output and the trace. Two constant records
// of flash functions, texts and a printer describe the emergency and the exception file, and one
// template runs either of them: open, read and print each record, close, sync. The two public
// functions only choose the record and pass the result on.
constexpr uint32_t kReportOutputs = kLogStdout | kLogTrace;
constexpr char kSeparator[] = "\n ----------------------------------- \n\n";

template <typename Record>
struct record_report_t {
  const char* first_header;
  const char* closing_line;
  int (*open)();
  int (*read)(Record* record);  // -1 at the end of the file
  int (*close)();
  void (*print)(const Record& record);
};

// Reads the file from its start until a read fails, each record after its
// header; the closing line only when something was printed.
template <typename Record>
int32_t run_report(const record_report_t<Record>& report) {
  flashmgr_prepare();
  int32_t printed = 0;
  int32_t result = report.open();
  if (result == 0) {
    Record record{};
    // The loop ends on the first non-zero read, so after a successful open the function returns
    // that read's result: -1 for a file read to its end, not 0.
    while ((result = report.read(&record)) == 0) {
      // Three records come out as header, record, separator, record, separator, record.
      syslog_printf(kReportOutputs, "%s", printed == 0 ? report.first_header : kSeparator);
      report.print(record);
      ++printed;
    }
    report.close();
  }
  flashmgr_sync();
  if (printed > 0) {
    syslog_printf(kReportOutputs, "%s", report.closing_line);
  }
  return result;
}

void print_emergency(const emergency_record_t& record) {
  syslog_printf(kReportOutputs, " %s !!!\n", emergency_reason_text(record.reason));
  syslog_printf(kReportOutputs, "kelvane_state = 0x%08x\n", record.kelvane_state);
  syslog_printf(kReportOutputs, "vbat = %d\n", record.vbat);
  syslog_printf(kReportOutputs, "ctrl_state = 0x%08x\n", static_cast<uint32_t>(record.ctrl_state));
}

// Drops the result of kelvane_print_exception to fit the void printer; that function prints
// nothing here, so an exception shows only as its header or separator.
void print_exception(const uint32_t& code) {
  kelvane_print_exception(code);
}

constexpr record_report_t<emergency_record_t> kEmergencyReport{
    "\n *********   Previous runs gave emergency   ********* \n\n",
    "\n **************************************************** \n",
    flashmgr_open_emergency,
    flashmgr_read_emergency,
    flashmgr_close_emergency,
    print_emergency};

constexpr record_report_t<uint32_t> kExceptionReport{
    "\n *********   Previous runs gave exceptions   ********* \n\n",
    " ***************************************************** \n",
    flashmgr_open_exception,
    flashmgr_read_exception,
    flashmgr_close_exception,
    print_exception};

}  // namespace

int32_t kelvane_report_emergencies() {
  return run_report(kEmergencyReport);
}

int32_t kelvane_report_exceptions() {
  return run_report(kExceptionReport);
}

int32_t kelvane_print_exception(uint32_t /*code*/) {
  return 0;
}
