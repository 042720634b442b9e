// A stand-in for wintun.dll in tests of the adapter layer: Wintun's functions over in-memory
// queues, and fakeWintun* functions through which a test queues packets to be received, reads
// the packets sent, makes a call fail, holds sends back and reads the calls made, in order.
//
// Built with FAKE_WINTUN_WITHOUT_CREATE it lacks WintunCreateAdapter, for the missing-function
// path. One adapter at a time; the state is the DLL's own, as Wintun's is.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "native/wintun_library.hpp"

using tamrinet::native::wintunAdapterHandle;
using tamrinet::native::wintunLoggerCallback;
using tamrinet::native::wintunLogLevel;
using tamrinet::native::wintunSessionHandle;

namespace {

struct fakeState {
  std::mutex mutex;
  std::deque<std::vector<BYTE>> toReceive;
  std::vector<std::vector<BYTE>> sent;
  std::string calls;  // each call's name followed by a blank
  std::wstring name;
  std::wstring tunnelType;
  GUID guid{};
  DWORD capacity = 0;
  DWORD createError = 0;
  DWORD startError = 0;
  DWORD receiveError = 0;
  DWORD allocateError = 0;
  DWORD sendRoom = std::numeric_limits<DWORD>::max();  // bytes the send ring still takes
  DWORD emptyReceives = 0;
  DWORD unreleased = 0;
  DWORD callsOnEndedSession = 0;
  bool sessionLive = false;
  HANDLE readEvent = nullptr;
  HANDLE sendGate = nullptr;  // manual reset; SendPacket waits for it while sends are held
  wintunLoggerCallback logger = nullptr;
};

fakeState& state() {
  static fakeState s;
  return s;
}

// Some handle value that is not null; the layer only passes it back.
template <class Handle>
Handle fakeHandle() {
  static char object;
  return reinterpret_cast<Handle>(&object);
}

void noteCall(fakeState& s, const char* name) {
  s.calls.append(name).push_back(' ');
  if (!s.sessionLive && std::strcmp(name, "CreateAdapter") != 0 &&
      std::strcmp(name, "StartSession") != 0 && std::strcmp(name, "CloseAdapter") != 0) {
    ++s.callsOnEndedSession;
  }
}

}  // namespace

extern "C" {

#ifndef FAKE_WINTUN_WITHOUT_CREATE
__declspec(dllexport) wintunAdapterHandle WINAPI WintunCreateAdapter(LPCWSTR name,
                                                                     LPCWSTR tunnelType,
                                                                     const GUID* requestedGUID) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "CreateAdapter");
  if (s.createError != 0) {
    ::SetLastError(s.createError);
    return nullptr;
  }
  s.name = name;
  s.tunnelType = tunnelType;
  s.guid = requestedGUID != nullptr ? *requestedGUID : GUID{};
  return fakeHandle<wintunAdapterHandle>();
}
#endif

__declspec(dllexport) void WINAPI WintunCloseAdapter(wintunAdapterHandle) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "CloseAdapter");
}

__declspec(dllexport) wintunSessionHandle WINAPI WintunStartSession(wintunAdapterHandle,
                                                                    DWORD capacity) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "StartSession");
  if (s.startError != 0) {
    ::SetLastError(s.startError);
    return nullptr;
  }
  s.capacity = capacity;
  s.sessionLive = true;
  if (s.readEvent == nullptr) s.readEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return fakeHandle<wintunSessionHandle>();
}

__declspec(dllexport) void WINAPI WintunEndSession(wintunSessionHandle) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "EndSession");
  s.sessionLive = false;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(wintunSessionHandle) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "GetReadWaitEvent");
  return s.readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(wintunSessionHandle, DWORD* packetSize) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "ReceivePacket");
  DWORD error = s.receiveError;
  if (error == 0 && s.toReceive.empty()) {
    ++s.emptyReceives;
    error = ERROR_NO_MORE_ITEMS;
  }
  if (error != 0) {
    ::SetLastError(error);
    return nullptr;
  }
  std::vector<BYTE>& front = s.toReceive.front();
  *packetSize = static_cast<DWORD>(front.size());
  BYTE* packet = new BYTE[front.size() + 1];
  std::copy(front.begin(), front.end(), packet);
  s.toReceive.pop_front();
  ++s.unreleased;
  return packet;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(wintunSessionHandle,
                                                             const BYTE* packet) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "ReleaseReceivePacket");
  delete[] packet;
  --s.unreleased;
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(wintunSessionHandle,
                                                            DWORD packetSize) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  noteCall(s, "AllocateSendPacket");
  DWORD error = s.allocateError;
  if (error == 0 && packetSize > s.sendRoom) error = ERROR_BUFFER_OVERFLOW;
  if (error != 0) {
    ::SetLastError(error);
    return nullptr;
  }
  s.sendRoom -= packetSize;
  // The size travels in front of the packet, as Wintun keeps it in the ring.
  BYTE* slot = new BYTE[sizeof(DWORD) + packetSize];
  std::memcpy(slot, &packetSize, sizeof(DWORD));
  return slot + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI WintunSendPacket(wintunSessionHandle, const BYTE* packet) {
  fakeState& s = state();
  if (s.sendGate != nullptr) ::WaitForSingleObject(s.sendGate, INFINITE);
  std::lock_guard lock(s.mutex);
  const BYTE* slot = packet - sizeof(DWORD);
  DWORD size = 0;
  std::memcpy(&size, slot, sizeof(DWORD));
  s.sent.emplace_back(packet, packet + size);
  delete[] slot;
  noteCall(s, "SendPacket");
}

__declspec(dllexport) void WINAPI WintunSetLogger(wintunLoggerCallback logger) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  s.logger = logger;
}

// What follows is for tests only.

__declspec(dllexport) void fakeWintunReset() {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  s.toReceive.clear();
  s.sent.clear();
  s.calls.clear();
  s.createError = s.startError = s.receiveError = s.allocateError = 0;
  s.sendRoom = std::numeric_limits<DWORD>::max();
  s.emptyReceives = s.unreleased = s.callsOnEndedSession = 0;
}

// Calls to an unknown name are ignored; code 0 lets the call succeed again.
__declspec(dllexport) void fakeWintunFail(const char* function, DWORD code) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  const std::string name = function;
  if (name == "CreateAdapter") s.createError = code;
  if (name == "StartSession") s.startError = code;
  if (name == "ReceivePacket") s.receiveError = code;
  if (name == "AllocateSendPacket") s.allocateError = code;
}

__declspec(dllexport) void fakeWintunQueueReceive(const BYTE* packet, DWORD size) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  s.toReceive.emplace_back(packet, packet + size);
  if (s.readEvent != nullptr) ::SetEvent(s.readEvent);
}

// A packet longer than the room left is refused as by a full ring; a shorter one after it fits.
__declspec(dllexport) void fakeWintunSetSendRoom(DWORD bytes) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  s.sendRoom = bytes;
}

// While held, SendPacket blocks before it takes the packet.
__declspec(dllexport) void fakeWintunHoldSends(BOOL hold) {
  fakeState& s = state();
  if (s.sendGate == nullptr) s.sendGate = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (hold) {
    ::ResetEvent(s.sendGate);
  } else {
    ::SetEvent(s.sendGate);
  }
}

__declspec(dllexport) DWORD fakeWintunSentCount() {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<DWORD>(s.sent.size());
}

// Copies sent packet `index` into `out`; returns its full length.
__declspec(dllexport) DWORD fakeWintunSent(DWORD index, BYTE* out, DWORD capacity) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  if (index >= s.sent.size()) return 0;
  const std::vector<BYTE>& packet = s.sent[index];
  std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), capacity), out);
  return static_cast<DWORD>(packet.size());
}

// The calls made so far ("CreateAdapter StartSession ..."), NUL-terminated when there is room;
// returns the full length.
__declspec(dllexport) DWORD fakeWintunCalls(char* out, DWORD capacity) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  if (capacity == 0) return static_cast<DWORD>(s.calls.size());
  const std::size_t n = std::min<std::size_t>(s.calls.size(), capacity - 1);
  std::copy_n(s.calls.begin(), n, out);
  out[n] = '\0';
  return static_cast<DWORD>(s.calls.size());
}

// Counters: 0 empty receives, 1 packets received and not released, 2 calls on an ended session,
// 3 the ring capacity asked for.
__declspec(dllexport) DWORD fakeWintunCounter(DWORD which) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  switch (which) {
    case 0: return s.emptyReceives;
    case 1: return s.unreleased;
    case 2: return s.callsOnEndedSession;
    case 3: return s.capacity;
    default: return 0;
  }
}

// The name (0) or tunnel type (1) given to CreateAdapter, NUL-terminated.
__declspec(dllexport) void fakeWintunCreateText(DWORD which, WCHAR* out, DWORD capacity) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  const std::wstring& text = which == 0 ? s.name : s.tunnelType;
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::copy_n(text.begin(), n, out);
  out[n] = L'\0';
}

__declspec(dllexport) void fakeWintunCreateGUID(GUID* out) {
  fakeState& s = state();
  std::lock_guard lock(s.mutex);
  *out = s.guid;
}

// Reports a message through the logger the layer installed.
__declspec(dllexport) BOOL fakeWintunLog(wintunLogLevel level, LPCWSTR message) {
  wintunLoggerCallback logger;
  {
    fakeState& s = state();
    std::lock_guard lock(s.mutex);
    logger = s.logger;
  }
  if (logger == nullptr) return FALSE;
  logger(level, 0, message);
  return TRUE;
}

}  // extern "C"
