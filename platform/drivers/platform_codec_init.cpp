// The flight program's codec selection: the kzb7 codec switches its modes
// itself. Other programs link their own pal_codec_init in place of this one.
#include "platform/drivers/platform_codec.h"
#include "platform/drivers/power_chip.h"

int pal_codec_init(const char* board_name) {
  static constexpr pal_codec_variant_t kVariant = {q7mu_codec_set_mode};
  return pal_codec_init_variant(board_name, &kVariant);
}
