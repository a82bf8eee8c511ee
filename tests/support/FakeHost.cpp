/*
 * Answers the plug-in's host queries from tables the test fills in and keeps a log of what was
 * asked. Query copies its arguments on entry, passes them to Answer and appends the finished
 * record afterwards. One non-recursive mutex guards the tables, the log and the counters, so code
 * that comes back into this object, such as AddRef or a handler, has to run with it released.
 */
#include "FakeHost.h"

#include <algorithm>
#include <cstring>

namespace qzvtest {

HRESULT FakeHost::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  IUnknown* answer = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts a request even when it is refused; one with a null out has already left and is not
    // counted.
    ++m_qiCounts[iid];
    if (IsEqualIID(iid, IID_IUnknown) || (m_hasHostQuery && IsEqualIID(iid, IID_IHostQuery))) {
      answer = static_cast<IHostQuery*>(this);
    } else if (auto it = m_interfaces.find(iid); it != m_interfaces.end()) {
      answer = it->second.Get();
    }
  }
  if (!answer) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef on this object locks m_mutex itself, so it is called after the lookup's lock has ended;
  // inside that block it would deadlock.
  answer->AddRef();
  *out = answer;
  return S_OK;
}

ULONG FakeHost::AddRef() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_addRefs;
  return static_cast<ULONG>(++m_refs);
}

ULONG FakeHost::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_releases;
  // Goes below zero if more references are released than were taken: from 0 the count becomes -1,
  // and RefCount reports that.
  return static_cast<ULONG>(--m_refs);
}

HRESULT FakeHost::Query(LONG key, LONG* type, void* data, ULONG* size, LONG flags) {
  QueryCall call;
  call.key = key;
  call.typeNull = type == nullptr;
  call.type = type ? *type : 0;
  call.dataNull = data == nullptr;
  call.sizeNull = size == nullptr;
  call.size = size ? *size : 0;
  call.flags = flags;
  // Taken before Answer runs, since a handler may overwrite the block. A short or null block
  // leaves feature at -1.
  if (key == QZV_QUERY_FEATURE && data && size && *size >= sizeof(LONG)) std::memcpy(&call.feature, data, sizeof(LONG));
  if (key == QZV_QUERY_HOST_TEXT && data && size && *size >= sizeof(HostTextRequest))
    call.textId = static_cast<const HostTextRequest*>(data)->ulTextId;
  call.result = Answer(key, type, data, size, flags);
  // Locked only now because Answer takes the same mutex. A Query made from inside a handler is
  // therefore logged before the outer one.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(call);
  return call.result;
}

HRESULT FakeHost::Answer(LONG key, LONG* type, void* data, ULONG* size, LONG flags) {
  // The handler is copied out under the lock and called without it, so it may use this host, even
  // replace or remove itself through SetQueryHandler.
  QueryHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_handlers.find(key); it != m_handlers.end()) handler = it->second;
  }
  if (handler) return handler(key, type, data, size, flags);

  std::lock_guard<std::mutex> lock(m_mutex);
  switch (key) {
    case QZV_QUERY_FEATURE: {
      if (!data || !size || *size < sizeof(LONG)) return E_INVALIDARG;
      LONG feature;
      std::memcpy(&feature, data, sizeof(feature));
      auto it = m_features.find(feature);
      return it == m_features.end() ? E_NOTIMPL : it->second;
    }
    case QZV_QUERY_HOST_TEXT: {
      if (!data || !size || *size < sizeof(HostTextRequest)) return E_INVALIDARG;
      auto* request = static_cast<HostTextRequest*>(data);
      auto it = m_texts.find(request->ulTextId);
      if (it == m_texts.end()) return E_FAIL;
      const std::basic_string<WCHAR>& text = it->second;
      // For the text "abc" the first call, with a null buffer, sets usLength to 3. The second
      // copies 3 characters and puts the zero at index 3. With usLength 2 it would deliver "ab"
      // and the zero at index 2.
      if (!request->pszBuffer) {
        request->usLength = static_cast<USHORT>(text.size());
        return S_OK;
      }
      // The buffer holds usLength + 1 characters, as the first call reported.
      std::size_t n = std::min<std::size_t>(text.size(), request->usLength);
      std::memcpy(request->pszBuffer, text.data(), n * sizeof(WCHAR));
      request->pszBuffer[n] = 0;
      return S_OK;
    }
    case QZV_QUERY_CAPTURE_FILE_INFO: {
      // Without SetCaptureFileInfo this key acts like an unscripted one, and its arguments are not
      // checked.
      if (!m_captureScripted) return m_defaultResult;
      if (!data || !size || *size < sizeof(void*)) return E_INVALIDARG;
      std::memcpy(data, &m_pCaptureInfo, sizeof(void*));
      return m_captureResult;
    }
    default:
      return m_defaultResult;
  }
}

void FakeHost::SetFeature(LONG feature, HRESULT answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_features[feature] = answer;
}

void FakeHost::ClearFeatures() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_features.clear();
}

void FakeHost::SetText(ULONG id, std::basic_string<WCHAR> text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_texts[id] = std::move(text);
}

void FakeHost::SetCaptureFileInfo(void* info, HRESULT answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pCaptureInfo = info;
  m_captureResult = answer;
  m_captureScripted = true;
}

void FakeHost::SetQueryHandler(LONG key, QueryHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (handler) {
    m_handlers[key] = std::move(handler);
  } else {
    m_handlers.erase(key);
  }
}

void FakeHost::AddInterface(REFIID iid, IUnknown* obj) {
  // Declared before the lock, so it is destroyed after it: the replaced interface's Release then
  // runs with the mutex free and may call back into this host.
  ComPtr<IUnknown> old;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (auto it = m_interfaces.find(iid); it != m_interfaces.end()) old = std::move(it->second);
  if (obj) {
    m_interfaces[iid] = ComPtr<IUnknown>(obj);
  } else {
    m_interfaces.erase(iid);
  }
}

std::vector<FakeHost::QueryCall> FakeHost::QueryCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void FakeHost::ClearQueryCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

std::vector<LONG> FakeHost::FeaturesAsked() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LONG> out;
  for (const auto& c : m_calls)
    if (c.key == QZV_QUERY_FEATURE) out.push_back(c.feature);
  return out;
}

int FakeHost::QueryInterfaceCount(REFIID iid) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_qiCounts.find(iid);
  return it == m_qiCounts.end() ? 0 : it->second;
}

LONG FakeHost::RefCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_refs;
}

int FakeHost::AddRefCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_addRefs;
}

int FakeHost::ReleaseCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_releases;
}

}  // namespace qzvtest
