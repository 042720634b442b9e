/*
 * Thin wrappers over the POSIX calls, changing state shared by the whole process.
 */
#include <cstdlib>
#include <ctime>

#include "support/environment.hpp"

namespace tamrinet::testsupport {

// The 1 replaces an existing value.
void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

void reloadTimeZone() { ::tzset(); }

}  // namespace tamrinet::testsupport
