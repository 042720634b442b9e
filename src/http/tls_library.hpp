#pragma once
// The TLS library's process-wide set-up, done once at the start, before anything uses it.

namespace tamrinet::http {

// On Windows OpenSSL reads no configuration file: the program takes no configuration beyond its
// options, and a default folder for one would be a folder that users may create, from which a
// configuration names DLLs for the process to load. Elsewhere the system's own configuration,
// which only root may change, applies as before.
void setUpTlsLibrary();

}  // namespace tamrinet::http
