// Wintun's C API (wintun.dll), declared from its documentation, and the one loaded copy of it.
//
// The DLL is loaded on first use from the program's own folder or System32, never from the
// current directory or PATH, and stays loaded for the life of the process; every function is
// looked up right then, so a DLL that lacks one fails before any adapter exists. Wintun's own
// messages, whatever their level, go to the program's log, one line each.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include "common/result.hpp"

namespace tamrinet::native {

// Opaque handles: WINTUN_ADAPTER_HANDLE and WINTUN_SESSION_HANDLE.
struct wintunAdapterObject;
struct wintunSessionObject;
using wintunAdapterHandle = wintunAdapterObject*;
using wintunSessionHandle = wintunSessionObject*;

// WINTUN_LOGGER_LEVEL.
enum wintunLogLevel : int { wintunLogInfo, wintunLogWarn, wintunLogError };

using wintunLoggerCallback = void(CALLBACK*)(wintunLogLevel level, DWORD64 timestamp,
                                             LPCWSTR message);

// Functions that fail return null and leave the reason in GetLastError.
struct wintunLibrary {
  wintunAdapterHandle(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType,
                                             const GUID* requestedGUID);
  void(WINAPI* closeAdapter)(wintunAdapterHandle adapter);
  wintunSessionHandle(WINAPI* startSession)(wintunAdapterHandle adapter, DWORD capacity);
  void(WINAPI* endSession)(wintunSessionHandle session);
  HANDLE(WINAPI* getReadWaitEvent)(wintunSessionHandle session);
  BYTE*(WINAPI* receivePacket)(wintunSessionHandle session, DWORD* packetSize);
  void(WINAPI* releaseReceivePacket)(wintunSessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* allocateSendPacket)(wintunSessionHandle session, DWORD packetSize);
  void(WINAPI* sendPacket)(wintunSessionHandle session, const BYTE* packet);
  void(WINAPI* setLogger)(wintunLoggerCallback logger);
};

// The loaded library. Failures read "Error loading wintun DLL: Unable to load library: <os
// text>" or "Error getting <function> address: <os text>"; nothing stays loaded then, and the
// next call tries again (wintun.dll may have been put in place meanwhile).
common::result<const wintunLibrary*> loadWintunLibrary();

}  // namespace tamrinet::native

#endif
