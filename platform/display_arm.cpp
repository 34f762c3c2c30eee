// Display adapters on ARM: only the DRM cards on PCI. A board's own display
// engine (a Raspberry Pi's vc4 and v3d, platform devices named from the
// device tree) is part of the system on a chip, not an adapter; a board
// without a PCI display adapter has none.
#include "platform/sysfs_display.h"

namespace platform {

DrmCards display_drm_cards() { return DrmCards::kPciOnly; }

}  // namespace platform
