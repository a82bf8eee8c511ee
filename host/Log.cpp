// Placeholder until the logger objects and the host bridge land: every line is lost, which is what
// happens to lines written before the host is bound.
#include "host/Log.h"

int LogV(LONG, ULONG, const WCHAR*, const QzOSAL::QzFormatArgs*) noexcept { return -1; }
int LogTraceV(const WCHAR*, const QzOSAL::QzFormatArgs*) noexcept { return -1; }
int LogText(LONG, ULONG, const WCHAR*) noexcept { return -1; }
void CLogSite::WriteLastErrorV(const WCHAR*, QzOSAL::QzFormatArgs) const noexcept {}
void CLogSite::WriteHResultV(HRESULT, const WCHAR*, QzOSAL::QzFormatArgs) const noexcept {}
void CLogSite::WriteV(const WCHAR*, QzOSAL::QzFormatArgs) const noexcept {}

#include "host/HostLogger.h"

HRESULT HostLogger_Bind(IUnknown*, REFGUID, const WCHAR*, const WCHAR*) noexcept { return E_NOTIMPL; }
int HostLogger_Write(LONG, ULONG, const WCHAR*) noexcept { return -1; }
LONG HostLogger_GetLevel() noexcept { return 0; }
