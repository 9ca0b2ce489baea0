/*
 * Sends calls on a link to the operations table that its type selects, and adds what the back-ends
 * share: reference-counted start and stop, a mutex per link, and pointers to the configuration and
 * connection in force. A link goes through init, local_config and connect before sockets are
 * opened on it, because the open operation receives both of those pointers. The last shutdown
 * destroys the mutex, and a later init creates it again. MAC address conversion and the error-text
 * registry sit beside this and use no link.
 */
#include "platform/com/vp_com.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/com/vp_com_serial.h"
#include "platform/com/vp_com_socket.h"
#include "platform/com/vp_com_wifi.h"
#include "platform/maths/hex_digit.h"

namespace {

// Indexed by the low 16 bits of a result, so the order must follow the result constants: 0xBB0003
// picks entry 3, "Bad parameter".
constexpr std::array<const char*, 10> kResultTexts = {
    "OK",
    "Unknow error",
    "Local ethernet adaptor not found",
    "Bad parameter",
    "Not supported",
    "Com not initialized",
    "Local ethernet adaptor error",
    "Unable to reach remote device",
    "Socket error",
    "Not connected",
};
constexpr int kUnknownErrorIndex = 1;

constexpr size_t kErrorTextBufferSize = 256;

// Links of several threads (sensor board, motors, Wi-Fi server) register at
// their first initialisation, each under its own link mutex only.
pthread_mutex_t g_registry_mutex = PTHREAD_MUTEX_INITIALIZER;
// Entries below g_registry_count are filled and stay for the life of the process; both are read
// and written under g_registry_mutex.
std::array<error_text_entry_t, kErrorTextRegistrySize> g_registry{};
int g_registry_count = 0;
char g_error_text[kErrorTextBufferSize];

int32_t* up_flag(void* connection) {
  return &static_cast<vp_com_connection_t*>(connection)->up;
}

// False means that nothing was locked, because init has not created the mutex or the last shutdown
// destroyed it; the caller must then return without unlocking.
bool lock(vp_com_t* link) {
  if (link->mutex_created == 0) {
    return false;
  }
  sup_mutex_lock(&link->mutex);
  return true;
}

void unlock(vp_com_t* link) {
  sup_mutex_unlock(&link->mutex);
}

}  // namespace

// The first successful call selects the table and starts the back-end; later ones only raise the
// count, and each needs its own shutdown. After a failed back-end start the count stays 0 but the
// mutex remains, so a retry reuses it.
int vp_com_init(vp_com_t* link) {
  if (link == nullptr) {
    return kVpComParamError;
  }
  if (link->mutex_created == 0) {
    if (sup_mutex_init(&link->mutex, 0) != 0) {
      return kVpComError;
    }
    link->mutex_created++;
  }
  sup_mutex_lock(&link->mutex);
  if (link->init_count > 0) {
    link->init_count++;
    unlock(link);
    return kVpComOk;
  }
  // Another type keeps the caller's table; if that was left zeroed, init is null and the result is
  // kVpComNotSupported.
  if (link->type == kVpComWifi) {
    link->ops = vp_com_wifi_ops;
  } else if (link->type == kVpComSerial) {
    link->ops = vp_com_serial_ops;
  }
  int result = kVpComNotSupported;
  if (link->ops.init != nullptr) {
    result = link->ops.init();
    if (result == kVpComOk) {
      // Repeating this for a second link is harmless, since a known module is left as it is. The
      // result is ignored: a full registry costs the texts, not the link.
      error_text_register(kVpComModule, vp_com_error_text);
      link->init_count++;
    }
  }
  unlock(link);
  return result;
}

int vp_com_shutdown(vp_com_t* link) {
  if (link == nullptr) {
    return kVpComParamError;
  }
  if (!lock(link)) {
    return kVpComOk;
  }
  if (link->init_count == 0) {
    unlock(link);
    return kVpComOk;
  }
  // After two inits the first shutdown takes the count from 2 to 1 and leaves the back-end
  // running; the second reaches 0 and stops it.
  link->init_count--;
  if (link->init_count > 0) {
    unlock(link);
    return kVpComOk;
  }
  // A locked mutex must not be destroyed, so it is released first. Clearing mutex_created then
  // makes lock() refuse and lets the next init build a new one.
  unlock(link);
  sup_mutex_destroy(&link->mutex);
  link->mutex_created = 0;
  return link->ops.shutdown != nullptr ? link->ops.shutdown() : kVpComOk;
}

int vp_com_local_config(vp_com_t* link, void* config) {
  if (link == nullptr) {
    return kVpComParamError;
  }
  // Records are compared by address, so editing the current record in place and passing it again
  // does not reach the back-end.
  if (config == link->local_config) {
    return 0;
  }
  if (link->ops.local_config == nullptr) {
    return kVpComNotSupported;
  }
  int result = link->ops.local_config(config);
  if (vp_com_succeeded(result)) {
    // The pointer itself is kept, so the record must outlive its use by the link. A refused
    // configuration leaves the former one in force.
    link->local_config = config;
  }
  return result;
}

int vp_com_connect(vp_com_t* link, void* connection, int32_t word) {
  if (link == nullptr || connection == nullptr) {
    return kVpComParamError;
  }
  // With no configuration in force the call reports success without connecting: neither the up
  // word nor link->connection changes.
  if (link->local_config == nullptr) {
    return kVpComOk;
  }
  if (!lock(link)) {
    return kVpComNotInitialized;
  }
  void* current = link->connection;
  // The record in force is left alone if it is already up. A different one is taken down first,
  // and a failure to do so does not prevent the new connection.
  if (current != nullptr && *up_flag(current) == 1) {
    if (current == connection) {
      unlock(link);
      return kVpComOk;
    }
    if (link->ops.disconnect != nullptr &&
        vp_com_succeeded(link->ops.disconnect(link->local_config, current))) {
      *up_flag(current) = 0;
    }
  }
  int result = kVpComNotSupported;
  if (link->ops.connect != nullptr) {
    result = link->ops.connect(link, connection, word);
    if (vp_com_succeeded(result)) {
      *up_flag(connection) = 1;
      // Set only on success, so after a failed connect the link still points at the former record,
      // whose up word tells whether it is connected.
      link->connection = connection;
    }
  }
  unlock(link);
  return result;
}

int vp_com_disconnect(vp_com_t* link) {
  if (link == nullptr || link->local_config == nullptr || link->connection == nullptr) {
    // A plain -1 has 0xFFFF in its low 16 bits, so vp_com_succeeded() counts it as a failure.
    return -1;
  }
  if (!lock(link)) {
    return kVpComNotInitialized;
  }
  int result = kVpComNotSupported;
  if (link->ops.disconnect != nullptr) {
    result = link->ops.disconnect(link->local_config, link->connection);
    if (vp_com_succeeded(result)) {
      *up_flag(link->connection) = 0;
    }
  }
  // The record stays in link->connection with its up word at 0, so connecting it again runs the
  // back-end instead of returning early.
  unlock(link);
  return result;
}

int vp_com_query(vp_com_t* link, int32_t* out) {
  if (link != nullptr && link->local_config != nullptr && link->ops.query != nullptr) {
    return link->ops.query(link->local_config, out);
  }
  // The output is zeroed on this path so that a caller who ignores the result does not read an
  // unset value.
  if (out != nullptr) {
    *out = 0;
  }
  return -1;
}

int vp_com_network_adapter_lookup(vp_com_t* link, void* out) {
  if (link == nullptr || link->ops.network_adapter_lookup == nullptr) {
    return kVpComNotSupported;
  }
  return link->ops.network_adapter_lookup(out);
}

int vp_com_inquire(vp_com_t* link, void* a, void* b, void* c) {
  if (link == nullptr || link->ops.inquire == nullptr) {
    return kVpComNotSupported;
  }
  return link->ops.inquire(a, b, c);
}

int vp_com_open_socket(vp_com_t* link, vp_com_socket_t* socket, vp_com_read_t* read_out,
                       vp_com_write_t* write_out) {
  if (link == nullptr || link->init_count == 0) {
    std::fputs("[VP_COM] Trying to open a socket with a non initialized vp_com object", stdout);
    return -1;
  }
  if (link->ops.open == nullptr) {
    return kVpComNotSupported;
  }
  return link->ops.open(link->local_config, link->connection, socket, read_out, write_out);
}

int vp_com_close_socket(vp_com_t* link, vp_com_socket_t* socket) {
  if (link == nullptr || link->init_count == 0) {
    std::fputs("[VP_COM] Trying to close a socket with a non initialized vp_com object", stdout);
    return -1;
  }
  if (link->ops.close == nullptr) {
    return kVpComNotSupported;
  }
  return link->ops.close(socket);
}

int vp_com_wait_connections(vp_com_t* link, vp_com_socket_t* socket, vp_com_socket_t* client,
                            int32_t backlog) {
  if (link == nullptr || link->ops.wait_connections == nullptr) {
    return kVpComNotSupported;
  }
  // The back-end gets the address of the connection field, not its value, so it is able to change
  // which record is in force.
  return link->ops.wait_connections(&link->connection, socket, client, backlog);
}

int vp_com_sockopt(vp_com_t* /*link*/, vp_com_socket_t* socket, int32_t options) {
  if (socket == nullptr) {
    return -1;
  }
  if (socket->type == kVpComTcp) {
    return vp_com_tcp_options(socket, options);
  }
  if (socket->type == kVpComUdp) {
    return kVpComOk;
  }
  return -1;
}

int vp_com_mac_compare(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kVpComMacSize) == 0 ? kVpComOk : -1;
}

int vp_com_mac_copy(const uint8_t* source, uint8_t* destination) {
  std::memcpy(destination, source, kVpComMacSize);
  return kVpComOk;
}

int vp_com_mac_to_text(const uint8_t* mac, char* text) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < kVpComMacSize; ++i) {
    // Byte i fills positions 3i and 3i+1: a second byte of 0x1A puts '1' at 3, 'a' at 4 and a
    // colon at 5.
    text[i * 3] = kDigits[mac[i] >> 4];
    text[i * 3 + 1] = kDigits[mac[i] & 0x0F];
    if (i + 1 < kVpComMacSize) {
      text[i * 3 + 2] = ':';
    }
  }
  return kVpComOk;
}

// Colons are optional. "0a:1b" gives 0x0A and 0x1B and leaves the other four bytes as they were,
// so the caller must preset them if the text may be short.
int vp_com_text_to_mac(const char* text, uint8_t* mac) {
  size_t i = 0;
  for (int byte = 0; byte < kVpComMacSize && text[i] != '\0'; ++byte) {
    if (text[i] == ':') {
      ++i;
      if (text[i] == '\0') {
        break;
      }
    }
    const int high = hex_digit_value(text[i]);
    const int low = text[i + 1] == '\0' ? -1 : hex_digit_value(text[i + 1]);
    // An unreadable digit reads as F, but a bad or absent low digit spoils the whole byte: "g5"
    // gives 0xF5, while "5g" and a lone "5" give 0xFF.
    if (low < 0) {
      mac[byte] = 0xFF;
    } else if (high < 0) {
      mac[byte] = static_cast<uint8_t>(0xF0 | low);
    } else {
      mac[byte] = static_cast<uint8_t>(high << 4 | low);
    }
    // A lone last character ends the text.
    i += text[i + 1] == '\0' ? 1 : 2;
  }
  return kVpComOk;
}

const char* vp_com_error_text(int32_t code) {
  // Codes without the module number fall outside the range, so a plain 0 or -1 yields the
  // unknown-error text.
  if (code >= kVpComOk && code <= kVpComNotConnected) {
    return kResultTexts[static_cast<size_t>(code & 0xFFFF)];
  }
  return kResultTexts[kUnknownErrorIndex];
}

int error_text_register(int32_t module, error_text_function_t text) {
  pthread_mutex_lock(&g_registry_mutex);
  int result = 0;
  bool known = false;
  for (int i = 0; i < g_registry_count; ++i) {
    known = known || g_registry[static_cast<size_t>(i)].module == module;
  }
  if (!known) {
    if (g_registry_count < kErrorTextRegistrySize) {
      g_registry[static_cast<size_t>(g_registry_count++)] = {module, text};
    } else {
      result = -1;
    }
  }
  pthread_mutex_unlock(&g_registry_mutex);
  return result;
}

const char* error_text_get(int32_t code) {
  pthread_mutex_lock(&g_registry_mutex);
  std::memset(g_error_text, 0, sizeof g_error_text);
  // The unsigned shift brings in zeros: 0xBB0008 gives module 0xBB, and -1 gives 0xFFFF rather
  // than -1.
  const int32_t module = static_cast<int32_t>(static_cast<uint32_t>(code) >> 16);
  error_text_function_t text = nullptr;
  for (int i = 0; i < g_registry_count && text == nullptr; ++i) {
    if (g_registry[static_cast<size_t>(i)].module == module) {
      text = g_registry[static_cast<size_t>(i)].text;
    }
  }
  // Runs with the registry mutex held, so a text function must not call error_text_register or
  // error_text_get, which would wait for the same mutex.
  const char* found = text != nullptr ? text(code) : nullptr;
  std::snprintf(g_error_text, sizeof g_error_text, "%s", found != nullptr ? found : "Erreur");
  pthread_mutex_unlock(&g_registry_mutex);
  return g_error_text;
}
