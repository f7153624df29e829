// Test-only controls of the system-configuration library. The daemon never
// calls them; tests use them to drive the daemon's discovery through cases a
// description file cannot produce. Every control is process-wide, takes
// effect at once and stays until changed or until zusysapi_test_reset.
#ifndef ZUSARN_PLATFORM_SYSAPI_ZUSYSAPITESTCONTROLS_H
#define ZUSARN_PLATFORM_SYSAPI_ZUSYSAPITESTCONTROLS_H

#include <cstdint>

extern "C" {

// Calls the registered handler of every live framework count times, on the
// calling thread; returns how many notifications were delivered.
int32_t zusysapi_test_fireNotifications(uint32_t count);

// Makes the Boolean, unsigned and string reads of propertyId answer result
// (negative) for the items whose device name is deviceName, or for every item
// when deviceName is null. The property test still finds the property. A
// result of 0 or more removes the rule.
void zusysapi_test_failPropertyRead(const char* deviceName, uint32_t propertyId, int32_t result);

// Makes every enumeration hand out the item of the device named deviceName
// extraCopies more times, right after it: two items with one device id, which
// a description file cannot hold. 0 removes the rule.
void zusysapi_test_repeatItem(const char* deviceName, uint32_t extraCopies);

// Makes zusysInstantiateFramework answer result (negative) without a
// framework; 0 or more restores it.
void zusysapi_test_failInstantiation(int32_t result);

// Makes enumerate answer result without an enumerator; 0 restores it. 1 is
// the empty system.
void zusysapi_test_failEnumeration(int32_t result);

// Frameworks, enumerators and items not yet freed.
int32_t zusysapi_test_liveObjects(void);

// Removes every failure and repeat rule.
void zusysapi_test_reset(void);
}

#endif  // ZUSARN_PLATFORM_SYSAPI_ZUSYSAPITESTCONTROLS_H
