# nghttp2 as the imported target nghttp2::nghttp2. A build that brings its own nghttp2 (the
# Windows cross build) defines that target first, or sets NGHTTP2_INCLUDE_DIR and NGHTTP2_LIBRARY;
# otherwise pkg-config's libnghttp2 gives the places to look.
if(TARGET nghttp2::nghttp2)
  return()
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_NGHTTP2 QUIET libnghttp2)
endif()
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h HINTS ${PC_NGHTTP2_INCLUDE_DIRS})
find_library(NGHTTP2_LIBRARY NAMES nghttp2 libnghttp2 HINTS ${PC_NGHTTP2_LIBRARY_DIRS})
if(NOT NGHTTP2_INCLUDE_DIR OR NOT NGHTTP2_LIBRARY)
  message(FATAL_ERROR "nghttp2 not found (Debian: libnghttp2-dev; or set NGHTTP2_INCLUDE_DIR and NGHTTP2_LIBRARY)")
endif()
add_library(nghttp2::nghttp2 UNKNOWN IMPORTED)
set_target_properties(nghttp2::nghttp2 PROPERTIES IMPORTED_LOCATION ${NGHTTP2_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR})
# A static nghttp2 on Windows must not be declared dllimport.
if(WIN32 AND NGHTTP2_LIBRARY MATCHES "\\.a$")
  set_property(TARGET nghttp2::nghttp2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
endif()
