// The adapter layer over Wintun against the fake wintun.dll of tests/windows/fake_wintun, which
// sits beside the test program as wintun.dll (and, lacking WintunCreateAdapter, as
// fake_wintun_without_create.dll): creation and its failures, reads, writes, a full send ring,
// and close waking a read and waiting for a write. Windows only.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_error_text.hpp"
#include "native/packet_adapter.hpp"
#include "windows/fake_wintun/fake_wintun_control.hpp"

namespace tamrinet::native {
namespace {

using bytes = std::vector<std::uint8_t>;
using common::windowsErrorText;

const adapterGUID tapGUID = {0x78F19425, 0x8D1A, 0x4C58,
                             {0x9A, 0x7E, 0x55, 0x56, 0x38, 0xE2, 0x12, 0x41}};

adapterRequest tapRequest() {
  adapterRequest request;
  request.name = "t\xc3\xa4mritap0 \xe2\x9a\xa1";  // "tämritap0 ⚡"
  request.tunnelType = "VM";
  request.requestedGUID = tapGUID;
  request.mtu = 1500;
  return request;
}

// Polls until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct readOutcome {
  common::result<std::size_t> count = 0;
  bytes packet;
};

readOutcome readOne(packetAdapter& adapter, std::size_t bufferSize = 65535) {
  bytes buffer(bufferSize);
  std::size_t size = 0;
  const std::span<std::uint8_t> buffers[1] = {buffer};
  readOutcome out;
  out.count = adapter.readPackets(buffers, std::span<std::size_t>(&size, 1));
  if (out.count) out.packet.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
  return out;
}

common::result<void> writeAll(packetAdapter& adapter, const std::vector<bytes>& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  return adapter.writePackets(spans);
}

bool ends(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class WintunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = testsupport::fakeWintun::open(fake);
    ASSERT_EQ(problem, "");
    fake.reset();
  }

  std::unique_ptr<packetAdapter> openAdapter() {
    auto adapter = createPacketAdapter(tapRequest());
    EXPECT_TRUE(adapter) << adapter.error().message();
    return adapter ? std::move(*adapter) : nullptr;
  }

  testsupport::fakeWintun fake;
};

TEST_F(WintunAdapter, CreatesTheAdapterAndStartsAnEightMebibyteSession) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->batchSize(), 1);
  EXPECT_EQ(fake.calls(), "CreateAdapter StartSession GetReadWaitEvent ");
  EXPECT_EQ(fake.createdName(0), L"t\u00e4mritap0 \u26a1");
  EXPECT_EQ(fake.createdName(1), L"VM");
  EXPECT_EQ(fake.ringCapacity(), 0x800000u);
  GUID guid{};
  fake.createGUID(&guid);
  EXPECT_EQ(guid.Data1, 0x78F19425u);
  EXPECT_EQ(guid.Data2, 0x8D1A);
  EXPECT_EQ(guid.Data3, 0x4C58);
  EXPECT_EQ(bytes(guid.Data4, guid.Data4 + 8),
            (bytes{0x9A, 0x7E, 0x55, 0x56, 0x38, 0xE2, 0x12, 0x41}));
}

TEST_F(WintunAdapter, CreationFailuresNameTheStepAndTheSystemsReason) {
  const struct {
    const char* failing;
    DWORD code;
    std::string message;
    std::string calls;  // a failed session leaves no adapter behind
  } cases[] = {
      {"CreateAdapter", ERROR_ACCESS_DENIED,
       "Error creating interface: " + windowsErrorText(ERROR_ACCESS_DENIED), "CreateAdapter "},
      {"StartSession", ERROR_NOT_ENOUGH_MEMORY,
       "Error starting session: " + windowsErrorText(ERROR_NOT_ENOUGH_MEMORY),
       "CreateAdapter StartSession CloseAdapter "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fake.reset();
    fake.fail(c.failing, c.code);
    auto adapter = createPacketAdapter(tapRequest());
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().message(), c.message);
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST_F(WintunAdapter, ANameWithANulByteIsRefusedBeforeWintunSeesIt) {
  adapterRequest request = tapRequest();
  request.name = std::string("tap\0evil", 8);
  auto adapter = createPacketAdapter(request);
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().message(),
            "Error creating interface: " + windowsErrorText(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(WintunAdapter, ReadsOnePacketPerCallInOrderAndReleasesEach) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  const bytes first = {0x45, 0x00, 0x00, 0x14, 1, 2, 3};
  const bytes second(1500, 0xAB);
  fake.queueReceive(first);
  fake.queueReceive(second);
  for (const bytes& expected : {first, second}) {
    readOutcome got = readOne(*adapter);
    ASSERT_TRUE(got.count) << got.count.error().message();
    EXPECT_EQ(*got.count, 1u);
    EXPECT_EQ(got.packet, expected);
  }
  EXPECT_EQ(fake.unreleasedPackets(), 0u);
}

TEST_F(WintunAdapter, APacketLongerThanTheBufferIsDroppedNotCut) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  fake.queueReceive(bytes(120, 0x11));
  fake.queueReceive(bytes(20, 0x22));
  readOutcome got = readOne(*adapter, 100);
  ASSERT_TRUE(got.count);
  EXPECT_EQ(got.packet, bytes(20, 0x22));
  EXPECT_EQ(fake.unreleasedPackets(), 0u);
}

TEST_F(WintunAdapter, AReadOnAnEmptyRingWaitsForTheNextPacket) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  readOutcome got;
  std::thread reader([&] { got = readOne(*adapter); });
  ASSERT_TRUE(eventually([&] { return fake.emptyReceives() > 0; }));
  fake.queueReceive(bytes{0x45, 9, 9});
  reader.join();
  ASSERT_TRUE(got.count) << got.count.error().message();
  EXPECT_EQ(got.packet, (bytes{0x45, 9, 9}));
}

TEST_F(WintunAdapter, ReadFailuresByWintunsReason) {
  const struct {
    DWORD code;
    std::string message;
    common::errorKind kind;
  } cases[] = {
      {ERROR_HANDLE_EOF, "file already closed", common::errorKind::closed},
      {ERROR_INVALID_DATA, "Send ring corrupt", common::errorKind::failure},
      {ERROR_GEN_FAILURE, "Read failed: " + windowsErrorText(ERROR_GEN_FAILURE),
       common::errorKind::failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.reset();
    auto adapter = openAdapter();
    ASSERT_TRUE(adapter);
    fake.fail("ReceivePacket", c.code);
    readOutcome got = readOne(*adapter);
    ASSERT_FALSE(got.count);
    EXPECT_EQ(got.count.error().message(), c.message);
    EXPECT_EQ(got.count.error().kind(), c.kind);
  }
}

TEST_F(WintunAdapter, WritesEachPacketInOrderAndDropsWhatAFullRingRefuses) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  const bytes a(60, 0xA), b(60, 0xB), c(30, 0xC), d(1480, 0xD);
  fake.setSendRoom(100);  // room for a, not for b, then again for the shorter c
  ASSERT_TRUE(writeAll(*adapter, {a, b, c}));
  fake.setSendRoom(2000);
  ASSERT_TRUE(writeAll(*adapter, {bytes{}, d}));
  EXPECT_EQ(fake.sent(), (std::vector<bytes>{a, c, bytes{}, d}));
}

TEST_F(WintunAdapter, WriteFailuresByWintunsReason) {
  const struct {
    DWORD code;
    std::string message;
    common::errorKind kind;
  } cases[] = {
      {ERROR_HANDLE_EOF, "file already closed", common::errorKind::closed},
      {ERROR_INVALID_PARAMETER, "Write failed: " + windowsErrorText(ERROR_INVALID_PARAMETER),
       common::errorKind::failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.reset();
    auto adapter = openAdapter();
    ASSERT_TRUE(adapter);
    fake.fail("AllocateSendPacket", c.code);
    auto written = writeAll(*adapter, {bytes{0x45, 1}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(written.error().kind(), c.kind);
  }
}

TEST_F(WintunAdapter, CloseReleasesOnceAndLaterCallsFailAsClosed) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(adapter->close());
  EXPECT_TRUE(adapter->close());
  fake.queueReceive(bytes{0x45});
  readOutcome got = readOne(*adapter);
  ASSERT_FALSE(got.count);
  EXPECT_EQ(got.count.error().message(), "file already closed");
  EXPECT_EQ(got.count.error().kind(), common::errorKind::closed);
  auto written = writeAll(*adapter, {bytes{0x45}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), common::errorKind::closed);
  adapter.reset();
  EXPECT_EQ(fake.calls(), "CreateAdapter StartSession GetReadWaitEvent EndSession CloseAdapter ");
}

TEST_F(WintunAdapter, DestroyingAnOpenAdapterClosesIt) {
  openAdapter().reset();
  EXPECT_EQ(fake.calls(), "CreateAdapter StartSession GetReadWaitEvent EndSession CloseAdapter ");
}

TEST_F(WintunAdapter, CloseWakesAWaitingReadBeforeEndingTheSession) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  readOutcome got;
  std::thread reader([&] { got = readOne(*adapter); });
  ASSERT_TRUE(eventually([&] { return fake.emptyReceives() > 0; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    adapter->close();
    closed = true;
  });
  if (!eventually([&] { return closed.load(); })) {
    ADD_FAILURE() << "close did not wake the waiting read";
    fake.queueReceive(bytes{0x45});  // sets the read event, so the test can end
  }
  closer.join();
  reader.join();
  ASSERT_FALSE(got.count);
  EXPECT_EQ(got.count.error().message(), "file already closed");
  EXPECT_EQ(got.count.error().kind(), common::errorKind::closed);
  EXPECT_TRUE(ends(fake.calls(), "EndSession CloseAdapter "));
  EXPECT_EQ(fake.callsOnEndedSession(), 0u);
}

TEST_F(WintunAdapter, CloseWaitsForAWriteInProgress) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  fake.holdSends(TRUE);
  common::result<void> written;
  std::thread writer([&] { written = writeAll(*adapter, {bytes{0x45, 7}}); });
  ASSERT_TRUE(eventually([&] { return ends(fake.calls(), "AllocateSendPacket "); }));
  std::thread closer([&] { adapter->close(); });
  // Not a timing claim: a close that does not wait ends the session within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ends(fake.calls(), "AllocateSendPacket "));
  fake.holdSends(FALSE);
  writer.join();
  closer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(ends(fake.calls(), "AllocateSendPacket SendPacket EndSession CloseAdapter "));
  EXPECT_EQ(fake.callsOnEndedSession(), 0u);
}

TEST_F(WintunAdapter, WintunsMessagesGoToTheLogOneLineEachAtEveryLevel) {
  auto adapter = openAdapter();
  ASSERT_TRUE(adapter);
  for (auto level : {native::wintunLogInfo, native::wintunLogWarn, native::wintunLogError}) {
    SCOPED_TRACE(static_cast<int>(level));
    ::testing::internal::CaptureStderr();
    const BOOL logged = fake.log(level, L"Cr\u00e9ated adapter \u26a1");
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(logged);
    // "2024/05/01 12:00:00 " (local date and time) and the message in UTF-8.
    EXPECT_EQ(line.size(), 20 + std::string("Cr\xc3\xa9" "ated adapter \xe2\x9a\xa1\n").size());
    EXPECT_TRUE(ends(line, " Cr\xc3\xa9" "ated adapter \xe2\x9a\xa1\n")) << line;
  }
}

// What the loading of wintun.dll reports runs in a copy of this program in a folder of its own,
// since the library stays loaded once found.
class WintunLoading : public ::testing::Test {
 protected:
  // The error createPacketAdapter gives in a folder holding `dll` (from beside this program) as
  // wintun.dll, or no wintun.dll at all when `dll` is empty.
  static std::string createErrorInFolderWith(const std::wstring& dll) {
    wchar_t self[MAX_PATH];
    const DWORD selfLength = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring selfPath(self, selfLength);
    const std::wstring selfFolder = selfPath.substr(0, selfPath.find_last_of(L"\\/") + 1);
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"tamrinet-wintun-" +
                                std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(::GetTickCount64());
    if (!::CreateDirectoryW(folder.c_str(), nullptr)) return "cannot make " + narrow(folder);
    const std::wstring probe = folder + L"\\probe.exe";
    const std::wstring result = folder + L"\\result.txt";
    std::string outcome;
    if (!::CopyFileW(selfPath.c_str(), probe.c_str(), TRUE)) {
      outcome = "cannot copy the test program";
    } else if (!dll.empty() &&
               !::CopyFileW((selfFolder + dll).c_str(), (folder + L"\\wintun.dll").c_str(), TRUE)) {
      outcome = "cannot copy " + narrow(dll);
    } else {
      outcome = runProbe(probe, result);
    }
    ::DeleteFileW(result.c_str());
    ::DeleteFileW((folder + L"\\wintun.dll").c_str());
    ::DeleteFileW(probe.c_str());
    ::RemoveDirectoryW(folder.c_str());
    return outcome;
  }

 private:
  static std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
  }

  static std::string runProbe(const std::wstring& probe, const std::wstring& result) {
    std::wstring command = L"\"" + probe +
                           L"\" --gtest_also_run_disabled_tests"
                           L" --gtest_filter=WintunLoadProbe.DISABLED_WritesCreateError";
    ::SetEnvironmentVariableW(L"TAMRINET_WINTUN_PROBE_OUT", result.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(L"TAMRINET_WINTUN_PROBE_OUT", nullptr);
    if (!started) return "cannot start the probe: " + windowsErrorText(::GetLastError());
    const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::ifstream in(result.c_str(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return waited == WAIT_OBJECT_0 ? text : "the probe did not end";
  }
};

TEST_F(WintunLoading, NoWintunDllBesideTheProgram) {
  EXPECT_EQ(createErrorInFolderWith(L""),
            "Error creating interface: Error loading wintun DLL: Unable to load library: " +
                windowsErrorText(ERROR_MOD_NOT_FOUND));
}

TEST_F(WintunLoading, AWintunDllWithoutOneOfItsFunctions) {
  EXPECT_EQ(createErrorInFolderWith(L"fake_wintun_without_create.dll"),
            "Error creating interface: Error getting WintunCreateAdapter address: " +
                windowsErrorText(ERROR_PROC_NOT_FOUND));
}

// Runs only as WintunLoading's probe, in the copied program.
TEST(WintunLoadProbe, DISABLED_WritesCreateError) {
  const char* out = std::getenv("TAMRINET_WINTUN_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as the probe of WintunLoading";
  auto adapter = createPacketAdapter(tapRequest());
  std::ofstream(out, std::ios::binary) << (adapter ? "created" : adapter.error().message());
}

}  // namespace
}  // namespace tamrinet::native

#endif
