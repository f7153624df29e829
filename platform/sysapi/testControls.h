// The library's side of the test-only controls (include/zusysapiTestControls.h).
#ifndef ZUSARN_PLATFORM_SYSAPI_TESTCONTROLS_H
#define ZUSARN_PLATFORM_SYSAPI_TESTCONTROLS_H

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "include/zusysapi.h"
#include "systemDescription.h"

namespace zusysapi {

class NotificationHub;

void liveObjectCreated() noexcept;
void liveObjectDestroyed() noexcept;

// 0 when no failure is set.
zusys::Result instantiationFailure() noexcept;
zusys::Result enumerationFailure() noexcept;
// 0 when the read goes on, else the result it answers.
zusys::Result propertyReadFailure(const std::string& deviceName, uint32_t propertyId) noexcept;

// Appends the extra copies that zusysapi_test_repeatItem asks for.
void applyItemRepeats(std::vector<DescribedDevice>& devices);

// Frameworks make their hubs reachable to zusysapi_test_fireNotifications.
void registerHub(const std::shared_ptr<NotificationHub>& hub);
void unregisterHub(const NotificationHub* hub) noexcept;

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_TESTCONTROLS_H
