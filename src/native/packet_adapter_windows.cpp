// The adapter layer over Wintun: one adapter and one packet session with an 8 MiB ring.
//
// Reads take one packet per call; on an empty ring they sleep on the session's read event.
// Close raises `closed_` and sets that event before it waits for reads and writes in progress,
// so a sleeping read wakes, sees the mark and returns; only when none is left does the session
// end, so no Wintun call ever runs on an ended session.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "common/windows_error_text.hpp"
#include "common/windows_utf16.hpp"
#include "native/packet_adapter.hpp"
#include "native/wintun_library.hpp"

namespace tamrinet::native {
namespace {

constexpr DWORD ringCapacity = 0x800000;  // 8 MiB, within Wintun's 128 KiB to 64 MiB

common::error closedError() { return common::error(adapterClosedText, common::errorKind::closed); }

GUID toGUID(const adapterGUID& id) {
  GUID guid{};
  guid.Data1 = id.data1;
  guid.Data2 = id.data2;
  guid.Data3 = id.data3;
  std::copy(id.data4.begin(), id.data4.end(), guid.Data4);
  return guid;
}

class wintunAdapter final : public packetAdapter {
 public:
  wintunAdapter(const wintunLibrary& wintun, wintunAdapterHandle adapter,
                wintunSessionHandle session, HANDLE readEvent, int mtu)
      : wintun_(wintun), adapter_(adapter), session_(session), readEvent_(readEvent), mtu_(mtu) {}
  ~wintunAdapter() override { close(); }

  int batchSize() const override { return 1; }

  common::result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                          std::span<std::size_t> sizes) override {
    if (buffers.empty() || sizes.empty()) return common::fail("Read failed: no buffer given");
    operation op(*this);
    if (!op.entered) return common::fail(closedError());
    for (;;) {
      if (closed_.load()) return common::fail(closedError());
      DWORD size = 0;
      BYTE* packet = wintun_.receivePacket(session_, &size);
      if (packet != nullptr) {
        const bool fits = size <= buffers[0].size();
        if (fits) std::copy_n(packet, size, buffers[0].data());
        wintun_.releaseReceivePacket(session_, packet);
        if (!fits) continue;  // cannot happen with 65535-byte buffers; dropped, not cut short
        sizes[0] = size;
        return 1;
      }
      const DWORD code = ::GetLastError();
      switch (code) {
        case ERROR_NO_MORE_ITEMS:
          if (::WaitForSingleObject(readEvent_, INFINITE) == WAIT_FAILED) {
            return common::fail("Read failed: " + common::windowsErrorText(::GetLastError()));
          }
          continue;
        case ERROR_HANDLE_EOF:
          return common::fail(closedError());
        case ERROR_INVALID_DATA:
          return common::fail("Send ring corrupt");
        default:
          return common::fail("Read failed: " + common::windowsErrorText(code));
      }
    }
  }

  common::result<void> writePackets(
      std::span<const std::span<const std::uint8_t>> packets) override {
    operation op(*this);
    if (!op.entered) return common::fail(closedError());
    for (auto packet : packets) {
      if (packet.size() > std::numeric_limits<DWORD>::max()) {
        return common::fail("Write failed: " + common::windowsErrorText(ERROR_INVALID_PARAMETER));
      }
      BYTE* slot = wintun_.allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
      if (slot == nullptr) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BUFFER_OVERFLOW) continue;  // ring full: the packet is lost
        if (code == ERROR_HANDLE_EOF) return common::fail(closedError());
        return common::fail("Write failed: " + common::windowsErrorText(code));
      }
      std::copy(packet.begin(), packet.end(), slot);
      wintun_.sendPacket(session_, slot);
    }
    return {};
  }

  common::result<void> close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_.load()) return {};
      closed_.store(true);
    }
    ::SetEvent(readEvent_);
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return inProgress_ == 0; });
    }
    wintun_.endSession(session_);
    wintun_.closeAdapter(adapter_);
    return {};
  }

 private:
  // Counts a read or write in progress; none starts once closed_ is raised.
  struct operation {
    explicit operation(wintunAdapter& a) : owner(a) {
      std::lock_guard lock(owner.mutex_);
      entered = !owner.closed_.load();
      if (entered) ++owner.inProgress_;
    }
    ~operation() {
      if (!entered) return;
      std::lock_guard lock(owner.mutex_);
      if (--owner.inProgress_ == 0) owner.idle_.notify_all();
    }
    operation(const operation&) = delete;
    operation& operator=(const operation&) = delete;

    wintunAdapter& owner;
    bool entered = false;
  };

  const wintunLibrary& wintun_;
  const wintunAdapterHandle adapter_;
  const wintunSessionHandle session_;
  const HANDLE readEvent_;  // owned by the session
  [[maybe_unused]] const int mtu_;  // recorded as the device's MTU, never applied

  std::mutex mutex_;
  std::condition_variable idle_;
  int inProgress_ = 0;            // guarded by mutex_
  std::atomic<bool> closed_{false};  // written under mutex_, read by a waking read without it
};

}  // namespace

common::result<std::unique_ptr<packetAdapter>> createPacketAdapter(const adapterRequest& request) {
  auto wintun = loadWintunLibrary();
  if (!wintun) return common::fail(wintun.error().wrap("Error creating interface"));
  const wintunLibrary& library = **wintun;

  // A NUL inside a name would silently cut the wide string short.
  if (request.name.find('\0') != std::string::npos ||
      request.tunnelType.find('\0') != std::string::npos) {
    return common::fail("Error creating interface: " +
                        common::windowsErrorText(ERROR_INVALID_PARAMETER));
  }
  const std::wstring name = common::utf8ToUtf16(request.name);
  const std::wstring tunnelType = common::utf8ToUtf16(request.tunnelType);
  const GUID guid = toGUID(request.requestedGUID);

  wintunAdapterHandle adapter = library.createAdapter(name.c_str(), tunnelType.c_str(), &guid);
  if (adapter == nullptr) {
    return common::fail("Error creating interface: " + common::windowsErrorText(::GetLastError()));
  }
  wintunSessionHandle session = library.startSession(adapter, ringCapacity);
  if (session == nullptr) {
    const DWORD code = ::GetLastError();
    library.closeAdapter(adapter);
    return common::fail("Error starting session: " + common::windowsErrorText(code));
  }
  HANDLE readEvent = library.getReadWaitEvent(session);
  return std::make_unique<wintunAdapter>(library, adapter, session, readEvent, request.mtu);
}

}  // namespace tamrinet::native
