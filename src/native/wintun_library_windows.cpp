#include "native/wintun_library.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "common/log.hpp"
#include "common/windows_error_text.hpp"
#include "common/windows_utf16.hpp"

namespace tamrinet::native {
namespace {

void CALLBACK logWintunMessage(wintunLogLevel, DWORD64, LPCWSTR message) {
  if (message != nullptr) common::logLine(common::utf16ToUtf8(message));
}

template <class Function>
common::result<void> find(HMODULE module, const char* name, Function& out) {
  FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) {
    return common::fail(std::string("Error getting ") + name +
                        " address: " + common::windowsErrorText(::GetLastError()));
  }
  // Through void(*)(), the one function type a cast to any other is expected from.
  out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return {};
}

common::result<void> findAll(HMODULE module, wintunLibrary& library) {
  for (auto step : {
           find(module, "WintunCreateAdapter", library.createAdapter),
           find(module, "WintunCloseAdapter", library.closeAdapter),
           find(module, "WintunStartSession", library.startSession),
           find(module, "WintunEndSession", library.endSession),
           find(module, "WintunGetReadWaitEvent", library.getReadWaitEvent),
           find(module, "WintunReceivePacket", library.receivePacket),
           find(module, "WintunReleaseReceivePacket", library.releaseReceivePacket),
           find(module, "WintunAllocateSendPacket", library.allocateSendPacket),
           find(module, "WintunSendPacket", library.sendPacket),
           find(module, "WintunSetLogger", library.setLogger),
       }) {
    if (!step) return step;
  }
  return {};
}

common::result<wintunLibrary> load() {
  // The program's folder, then System32: never the current directory or PATH.
  constexpr DWORD searchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  HMODULE module = ::LoadLibraryExW(L"wintun.dll", nullptr, searchFlags);
  if (module == nullptr) {
    return common::fail("Error loading wintun DLL: Unable to load library: " +
                        common::windowsErrorText(::GetLastError()));
  }
  wintunLibrary library{};
  if (auto found = findAll(module, library); !found) {
    ::FreeLibrary(module);
    return common::fail(found.error());
  }
  library.setLogger(&logWintunMessage);
  return library;
}

}  // namespace

common::result<const wintunLibrary*> loadWintunLibrary() {
  // Filled once and then only read; the mutex covers the first load and retries after a failure.
  static std::mutex loading;
  static std::unique_ptr<const wintunLibrary> loaded;
  std::lock_guard lock(loading);
  if (!loaded) {
    auto library = load();
    if (!library) return common::fail(library.error());
    loaded = std::make_unique<const wintunLibrary>(*library);
  }
  return loaded.get();
}

}  // namespace tamrinet::native
