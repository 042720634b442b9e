# What the Windows cross build (cmake/toolchain-mingw64.cmake) needs beyond the Linux build:
# Boost from Debian's headers alone, Boost.JSON and Boost.URL compiled from their sources, and
# OpenSSL linked statically together with the system libraries it and Asio call.

# Only Boost from /usr/include: a folder holding just a link to it, so that no Linux header of
# /usr/include can shadow mingw's own.
set(boost_include ${PROJECT_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK /usr/include/boost ${boost_include}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${boost_include}
                      INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)

# Debian ships Boost.JSON and Boost.URL as shared libraries for Linux only; here they are built
# once each, as src/asio_impl.cpp builds Asio and Beast.
add_library(tamrinet_boost_json STATIC ${PROJECT_SOURCE_DIR}/src/boost_json_impl.cpp)
target_link_libraries(tamrinet_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS tamrinet_boost_json)
add_library(tamrinet_boost_url STATIC ${PROJECT_SOURCE_DIR}/src/boost_url_impl.cpp)
target_link_libraries(tamrinet_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS tamrinet_boost_url)

enable_language(RC)  # the program's version resource

# Windows 10 and later; no min/max macros from windows.h; Asio's and Beast's object files
# outgrow the default COFF section count.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_compile_options(-Wa,-mbig-obj)

# Test programs run under wine in a wine prefix of the build tree, made on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/windows/wine.sh
    ${PROJECT_BINARY_DIR}/wine)

set(OPENSSL_USE_STATIC_LIBS TRUE)
# Winsock (Asio, OpenSSL's BIO), AcceptEx (Asio), the system's random source and certificate
# store (OpenSSL), in the order the static libraries need them.
set(TAMRINET_SYSTEM_LIBRARIES ws2_32 mswsock bcrypt crypt32 iphlpapi dnsapi)
