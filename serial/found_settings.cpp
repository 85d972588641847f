/*
 * Keeps at most one entry per device number: remember adds or renews it, deviceGone only flags it,
 * and the two lookups differ in whether that flag hides the settings.
 */
#include "serial/found_settings.h"

#include <algorithm>

namespace sorvel {

FoundSettingsRegistry::Found* FoundSettingsRegistry::find(dev_t device) {
  auto known = std::find_if(found_.begin(), found_.end(),
                            [device](const Found& entry) { return entry.device == device; });
  return known == found_.end() ? nullptr : &*known;
}

const FoundSettingsRegistry::Found* FoundSettingsRegistry::find(dev_t device) const {
  // The search itself changes nothing; the cast only lets both overloads share it.
  return const_cast<FoundSettingsRegistry*>(this)->find(device);
}

void FoundSettingsRegistry::remember(const void* opener, dev_t device, const termios& found) {
  Found* known = find(device);
  if (known == nullptr) {
    found_.push_back(Found{opener, device, found, false});
  } else if (known->deviceGone) {
    *known = Found{opener, device, found, false};
  }
}

void FoundSettingsRegistry::deviceGone(dev_t device) {
  if (Found* known = find(device)) known->deviceGone = true;
}

// The pointer leads into the vector, so a later remember or forgetOpenedBy can leave it dangling.
const termios* FoundSettingsRegistry::toRestore(dev_t device) const {
  const Found* known = find(device);
  return known == nullptr || known->deviceGone ? nullptr : &known->settings;
}

const termios* FoundSettingsRegistry::firstFound(dev_t device) const {
  const Found* known = find(device);
  return known == nullptr ? nullptr : &known->settings;
}

// If port A and then B opened one device, forgetting B removes nothing, while forgetting A drops
// the entry for both.
void FoundSettingsRegistry::forgetOpenedBy(const void* opener) {
  std::erase_if(found_, [opener](const Found& entry) { return entry.firstOpenedBy == opener; });
}

}  // namespace sorvel
