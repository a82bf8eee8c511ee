/*
 * Ties the reader's lifetime to the module's lock count, with one lock for each reference, and
 * describes the plug-in to the host in strings allocated with CoTaskMemAlloc.
 */
#include "reader/VideoStream.h"

#include <cstring>

#include "platform/boundary.h"
#include "reader/ReaderModule.h"

ULONG VideoStream::AddRef() noexcept {
  Reader_LockModule();
  return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG VideoStream::Release() noexcept {
  Reader_UnlockModule();
  const LONG n = InterlockedDecrement(&m_lRefCount);
  // The count starts at 0, so a new object needs an AddRef before its first Release.
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

char* CoTaskMemAnsiCopy(const WCHAR* text) noexcept {
  // With length -1 the count includes the terminating null, so empty text gives 1 and 0 means
  // failure.
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  auto* p = static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(n)));
  if (!p) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, p, n, nullptr, nullptr) != n) {
    CoTaskMemFree(p);
    return nullptr;
  }
  return p;
}

HRESULT VideoStream::GetPlugInInfo(PlugInInfo* info) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof(*info));
    info->ulSize = QZV_PLUGIN_INFO_SIZE;
    info->ulReserved = 1;
    info->guidPlugInId = CLSID_QZVReader;
    info->pReserved = nullptr;
    info->pszFormatName = CoTaskMemAnsiCopy(TEXT("QZV"));
    info->pszDescription = CoTaskMemAnsiCopy(TEXT("Internal QZV Import"));
    return S_OK;
  });
}
