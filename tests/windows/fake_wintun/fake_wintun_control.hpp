// The test side of the fake wintun.dll (fake_wintun.cpp): its fakeWintun* functions, found in
// the same copy of the DLL that the adapter layer loads from the test program's folder.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native/wintun_library.hpp"

namespace tamrinet::testsupport {

// Gives a test typed access to the fake DLL: open() fills a table of function pointers from the
// DLL's exports, and small helpers turn the raw pointer-and-length calls into vectors and strings.
// Call open() first and go on only if it returned an empty string, because the pointers start null
// and a missing export leaves its pointer null. The queues, counters and call log live in the DLL,
// so copies of this struct all act on the same state.
struct fakeWintun {
  void (*reset)() = nullptr;
  void (*fail)(const char* function, DWORD code) = nullptr;
  void (*queueReceiveRaw)(const BYTE* packet, DWORD size) = nullptr;
  void (*setSendRoom)(DWORD bytes) = nullptr;
  void (*holdSends)(BOOL hold) = nullptr;
  DWORD (*sentCount)() = nullptr;
  DWORD (*sentRaw)(DWORD index, BYTE* out, DWORD capacity) = nullptr;
  DWORD (*callsRaw)(char* out, DWORD capacity) = nullptr;
  DWORD (*counter)(DWORD which) = nullptr;
  void (*createText)(DWORD which, WCHAR* out, DWORD capacity) = nullptr;
  void (*createGUID)(GUID* out) = nullptr;
  BOOL (*log)(native::wintunLogLevel level, LPCWSTR message) = nullptr;

  // Empty when the DLL or one of its functions is missing.
  static std::string open(fakeWintun& out) {
    // The module is not freed here, so the pointers stay valid after open() returns. A wintun.dll
    // without the test exports is reported below by their names.
    HMODULE module = ::LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return "no wintun.dll beside the test program";
    std::string missing;
    auto find = [&](const char* name, auto& function) {
      FARPROC address = ::GetProcAddress(module, name);
      if (address == nullptr) missing.append(name).push_back(' ');
      // The step through void (*)() keeps compilers from warning about a cast between unlike
      // function types.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
          reinterpret_cast<void (*)()>(address));
    };
    find("fakeWintunReset", out.reset);
    find("fakeWintunFail", out.fail);
    find("fakeWintunQueueReceive", out.queueReceiveRaw);
    find("fakeWintunSetSendRoom", out.setSendRoom);
    find("fakeWintunHoldSends", out.holdSends);
    find("fakeWintunSentCount", out.sentCount);
    find("fakeWintunSent", out.sentRaw);
    find("fakeWintunCalls", out.callsRaw);
    find("fakeWintunCounter", out.counter);
    find("fakeWintunCreateText", out.createText);
    find("fakeWintunCreateGUID", out.createGUID);
    find("fakeWintunLog", out.log);
    return missing.empty() ? std::string() : "the fake wintun.dll lacks " + missing;
  }

  void queueReceive(const std::vector<std::uint8_t>& packet) const {
    queueReceiveRaw(packet.data(), static_cast<DWORD>(packet.size()));
  }

  std::vector<std::vector<std::uint8_t>> sent() const {
    std::vector<std::vector<std::uint8_t>> packets(sentCount());
    for (DWORD i = 0; i < packets.size(); ++i) {
      // With capacity 0 nothing is copied and the full length comes back, which sizes the vector
      // for the second call.
      packets[i].resize(sentRaw(i, nullptr, 0));
      sentRaw(i, packets[i].data(), static_cast<DWORD>(packets[i].size()));
    }
    return packets;
  }

  std::string calls() const {
    // The extra byte is for the NUL: a log of "EndSession " has 11 characters and needs 12 bytes.
    // The resize then drops the NUL.
    std::string text(callsRaw(nullptr, 0) + 1, '\0');
    text.resize(callsRaw(text.data(), static_cast<DWORD>(text.size())));
    return text;
  }

  // The numbers must match the switch in fakeWintunCounter; reset() clears the first three
  // counters but keeps the ring capacity.
  DWORD emptyReceives() const { return counter(0); }
  DWORD unreleasedPackets() const { return counter(1); }
  DWORD callsOnEndedSession() const { return counter(2); }
  DWORD ringCapacity() const { return counter(3); }

  // 0 gives the adapter name, any other value the tunnel type; text beyond 255 characters is cut.
  std::wstring createdName(DWORD which) const {
    WCHAR text[256];
    createText(which, text, 256);
    return text;
  }
};

}  // namespace tamrinet::testsupport

#endif
