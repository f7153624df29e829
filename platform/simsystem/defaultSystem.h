// Where both stand-ins find the example system when nothing names a
// description: beside the installed libraries first, so that an install into
// any prefix serves its own copy, else in the maker's shared directory.
#ifndef ZUSARN_PLATFORM_SIMSYSTEM_DEFAULTSYSTEM_H
#define ZUSARN_PLATFORM_SIMSYSTEM_DEFAULTSYSTEM_H

#include <string>

namespace zusarn {
namespace simsystem {

// <directory of the library this code is linked into>/<data directory as the
// install lays it out relative to the library directory>/zusarn/systems/
// pxi-chassis.json; empty when the library's own path cannot be told.
std::string installedSystemPath();

// installedSystemPath() when that file exists, else
// <sharedDirectory>/zusarn/systems/pxi-chassis.json.
std::string defaultSystemPath(const std::string& sharedDirectory);

}  // namespace simsystem
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMSYSTEM_DEFAULTSYSTEM_H
