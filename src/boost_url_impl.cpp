// Boost.URL compiled once for the Windows build, where Debian's shared library cannot be used.
#include <boost/url/src.hpp>
