/*
 * Hands out a scripted handle and defaults record and notes in seen what the caller passed, with
 * later calls overwriting earlier values while the two counters add up.
 */
#include "FakeHostVideoDefaults.h"

#include <cstring>

namespace qzvtest {

FakeHostVideoDefaults::FakeHostVideoDefaults() { reply.ulSize = QZV_HOST_DEFAULTS_SIZE; }

HRESULT FakeHostVideoDefaults::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (!IsEqualIID(riid, IID_IHostVideoDefaults) && !IsEqualIID(riid, IID_IUnknown)) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IHostVideoDefaults*>(this);
  AddRef();
  return S_OK;
}

ULONG FakeHostVideoDefaults::AddRef() { return static_cast<ULONG>(++m_refs); }
ULONG FakeHostVideoDefaults::Release() { return static_cast<ULONG>(--m_refs); }

HRESULT FakeHostVideoDefaults::GetDefaultsHandle(LONG which, ULONGLONG* out) {
  ++seen.handleCalls;
  seen.which = which;
  // A failing handleResult leaves the caller's handle untouched.
  if (out && SUCCEEDED(handleResult)) *out = handle;
  return handleResult;
}

HRESULT FakeHostVideoDefaults::GetVideoDefaults(ULONGLONG h, HostVideoDefaults* record, LONG reserved) {
  ++seen.defaultsCalls;
  seen.handle = h;
  seen.reserved = reserved;
  // A null record is still counted, but seen keeps the size and flags it had before.
  if (record == nullptr) return E_POINTER;
  seen.size = record->ulSize;
  seen.flags = record->ulFlags;
  const ULONG size = record->ulSize;
  // Copies the whole structure whatever ulSize says, and also when defaultsResult is a failure;
  // the caller's own ulSize is put back afterwards.
  std::memcpy(record, &reply, sizeof(*record));
  record->ulSize = size;
  return defaultsResult;
}

}  // namespace qzvtest
