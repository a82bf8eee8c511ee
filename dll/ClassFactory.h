// The class table and the module's one class factory.
#pragma once

#include <cstddef>

#include "platform/qzwin.h"

// One creatable (class, interface) pair. The creation function returns a new object with one
// reference, or null when it cannot be made.
struct CLASS_TABLE_ENTRY {
  CLSID clsid;
  IID iid;
  IUnknown* (*pfnCreate)() noexcept;
};
static_assert(sizeof(CLASS_TABLE_ENTRY) == 40);
static_assert(offsetof(CLASS_TABLE_ENTRY, pfnCreate) == 32);

// The two entries of the plug-in class: IQZVideoImportPlugIn and IQZVideoStream.
extern const CLASS_TABLE_ENTRY g_ClassTable[2];
inline constexpr LONG kClassTableEntries = 2;

// Not deleted by Release: one static instance per process. Its first reference raises the module
// lock count and its last lowers it again.
class CTheClassFactory final : public IClassFactory {
 public:
  CTheClassFactory(const CLASS_TABLE_ENTRY* table, LONG entries) noexcept : m_pTable(table), m_lEntries(entries) {}
  virtual ~CTheClassFactory() = default;
  CTheClassFactory(const CTheClassFactory&) = delete;
  CTheClassFactory& operator=(const CTheClassFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) noexcept override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override;

  LONG RefCount() const noexcept { return m_lRefCount; }

 private:
  LONG m_lRefCount = 0;
  const CLASS_TABLE_ENTRY* m_pTable;
  LONG m_lEntries;
};

// The factory, constructed on first use.
CTheClassFactory& GetClassFactory() noexcept;
