// Boost.JSON compiled once for the Windows build, where Debian's shared library cannot be used.
#include <boost/json/src.hpp>
