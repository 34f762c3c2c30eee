// Display adapters on x86: every DRM card is one, whatever bus its device
// sits on (an integrated GPU, a virtual machine's virtio GPU).
#include "platform/sysfs_display.h"

namespace platform {

DrmCards display_drm_cards() { return DrmCards::kAll; }

}  // namespace platform
