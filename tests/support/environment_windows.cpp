#include <cstdlib>
#include <ctime>

#include "support/environment.hpp"

namespace tamrinet::testsupport {

void setEnvironment(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable from the C runtime's environment.
void unsetEnvironment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

void reloadTimeZone() { ::_tzset(); }

}  // namespace tamrinet::testsupport
