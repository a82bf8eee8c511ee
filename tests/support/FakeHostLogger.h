// A host logger for tests: implements IHostLogger, records every call with its data, size and
// flags, and answers with scriptable results. It also answers QueryInterface for IUnknown and
// IHostLogger, so it can itself stand in for the host object handed to the logger bridge.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/host.h"

namespace qzvtest {

// Text in the system's wide characters (UTF-16 on every platform).
using WideText = std::basic_string<WCHAR>;
using WideView = std::basic_string_view<WCHAR>;

struct HostLoggerCall {
  enum class Kind { RegisterClient, OpenChannel, Command };
  Kind kind = Kind::Command;
  GUID clientId{};
  GUID channelId{};     // OpenChannel: the identifier handed out
  WideText name;  // RegisterClient, OpenChannel
  ULONG length = 0;     // name length as passed
  LONG channelKind = 0; // OpenChannel
  LONG command = 0;     // Command
  WideText text;  // command 1: the line (size characters)
  ULONG size = 0;
  ULONG flags = 0;
  LONG value = 0;          // commands 2 and 5: value handed back; command 3: value passed
  bool dataNull = false;   // data pointer was null
  bool bufferZeroed = false;  // command 4: the buffer held only zeros on entry
};

class FakeHostLogger : public IHostLogger {
 public:
  FakeHostLogger();
  virtual ~FakeHostLogger() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE RegisterClient(const WCHAR* clientName, ULONG length, GUID clientId) override;
  HRESULT STDMETHODCALLTYPE OpenChannel(GUID clientId, const WCHAR* channelName, ULONG length, LONG kind,
                                        GUID* channelId) override;
  HRESULT STDMETHODCALLTYPE Command(GUID clientId, GUID channelId, LONG command, void* data, ULONG size,
                                    ULONG flags) override;

  // Script. Threshold: the value command 2 hands back.
  void SetThreshold(LONG threshold) { m_threshold = threshold; }
  LONG Threshold() const { return m_threshold; }
  void SetQueryInterfaceResult(HRESULT hr) { m_qiResult = hr; }  // for IHostLogger
  void SetRegisterResult(HRESULT hr) { m_registerResult = hr; }
  void SetOpenChannelResult(HRESULT hr) { m_openResult = hr; }
  void SetGetLevelResult(HRESULT hr) { m_getLevelResult = hr; }
  void SetSetLevelResult(HRESULT hr) { m_setLevelResult = hr; }
  void SetWriteResult(HRESULT hr) { m_writeResult = hr; }
  void SetTextLength(LONG n, HRESULT hr = S_OK) {
    m_textLength = n;
    m_textLengthResult = hr;
  }
  // The identifier OpenChannel hands out.
  static constexpr GUID kChannelId = {0x1C4A7E21, 0x33D0, 0x4B5E, {0x9A, 0x11, 0x52, 0x7C, 0x0E, 0xD4, 0x86, 0x3F}};

  // Records.
  std::vector<HostLoggerCall> Calls() const;
  size_t CallCount() const;
  // Texts and host flags of the lines written (command 1), from call index `from` on.
  struct Line {
    WideText text;
    ULONG flags;
  };
  std::vector<Line> Lines(size_t from = 0) const;
  void ClearCalls();
  LONG RefCount() const { return m_refs.load(); }

 private:
  void Record(HostLoggerCall call);

  std::atomic<LONG> m_refs{1};
  mutable std::mutex m_mutex;
  std::vector<HostLoggerCall> m_calls;
  std::atomic<LONG> m_threshold{1};
  HRESULT m_qiResult = S_OK;
  HRESULT m_registerResult = S_OK;
  HRESULT m_openResult = S_OK;
  HRESULT m_getLevelResult = S_OK;
  HRESULT m_setLevelResult = S_OK;
  HRESULT m_writeResult = S_OK;
  LONG m_textLength = 0;
  HRESULT m_textLengthResult = S_OK;
};

// UTF-16 to UTF-8 for readable test output.
std::string Utf8(WideView text);

}  // namespace qzvtest
