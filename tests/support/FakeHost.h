// A host object for tests: IUnknown + IHostQuery with scriptable answers, a record of every call,
// exact reference counting, and a hook to plug further host interfaces into the same object.
//
//   qzvtest::FakeHostLogger logger;                       // declared first: it outlives the host
//   qzvtest::FakeHost host;
//   host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);           // key 28: feature 45 present
//   host.SetText(4134, u"Rebuilding ...");                // key 63: a host text
//   host.AddInterface(IID_IHostLogger, &logger);          // QueryInterface(IID_IHostLogger) -> &logger
//   QZSetHost(&host, nullptr);
//   EXPECT_EQ(host.RefCount(), 2);                        // the host object and its IHostQuery
//
// The object lives on the test's stack or heap; Release never deletes it. RefCount() counts the
// references taken through this object (AddRef minus Release, 0 at construction), so a test can
// check that everything handed out came back. Interfaces added with AddInterface answer for their
// own reference counts; the fake keeps one reference to each until it is destroyed, so declare
// them before the FakeHost (they must outlive it).
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/host.h"

namespace qzvtest {

class FakeHost : public IHostQuery {
 public:
  // One call of IHostQuery::Query as the plug-in made it (values on entry).
  struct QueryCall {
    LONG key = 0;
    LONG type = 0;        // *type on entry (0 when the pointer was null)
    bool typeNull = false;
    bool dataNull = false;
    ULONG size = 0;       // *size on entry (0 when the pointer was null)
    bool sizeNull = false;
    LONG flags = 0;
    LONG feature = -1;    // key 28: the feature number in the data block
    ULONG textId = 0;     // key 63: the text identifier in the request record
    HRESULT result = S_OK;
  };
  // A handler for a key: receives the call's arguments and answers it.
  using QueryHandler = std::function<HRESULT(LONG key, LONG* type, void* data, ULONG* size, LONG flags)>;

  FakeHost() = default;
  virtual ~FakeHost() = default;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Query(LONG key, LONG* type, void* data, ULONG* size, LONG flags) override;

  // ---- Script ----
  // Whether QueryInterface answers IHostQuery (default true).
  void SetHasHostQuery(bool has) { m_hasHostQuery = has; }
  // Key 28: the answer for one feature number (unscripted features answer E_NOTIMPL).
  void SetFeature(LONG feature, HRESULT answer);
  void ClearFeatures();
  // Key 63: a text by number, served with the two-call protocol of HostTextRequest (the length
  // first, then the zero-terminated text). Unscripted texts answer E_FAIL.
  void SetText(ULONG id, std::basic_string<WCHAR> text);
  // Key 57: the pointer written into the 8-byte data block and the answer.
  void SetCaptureFileInfo(void* info, HRESULT answer);
  // Any key: a handler that takes precedence over the built-in answers.
  void SetQueryHandler(LONG key, QueryHandler handler);
  // Answer for keys nobody scripted (default E_NOTIMPL).
  void SetDefaultQueryResult(HRESULT hr) { m_defaultResult = hr; }
  // Plugs another interface into this host object: QueryInterface(iid) returns obj with AddRef.
  // A null obj removes the entry.
  void AddInterface(REFIID iid, IUnknown* obj);

  // ---- Record ----
  std::vector<QueryCall> QueryCalls() const;
  void ClearQueryCalls();
  // Query calls for key 28 in order: the feature numbers asked.
  std::vector<LONG> FeaturesAsked() const;
  // QueryInterface calls for an IID, answered or not.
  int QueryInterfaceCount(REFIID iid) const;
  LONG RefCount() const;
  int AddRefCount() const;
  int ReleaseCount() const;

 private:
  struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
  };
  HRESULT Answer(LONG key, LONG* type, void* data, ULONG* size, LONG flags);

  mutable std::mutex m_mutex;
  bool m_hasHostQuery = true;
  std::map<LONG, HRESULT> m_features;
  std::map<ULONG, std::basic_string<WCHAR>> m_texts;
  void* m_pCaptureInfo = nullptr;
  HRESULT m_captureResult = E_NOTIMPL;
  bool m_captureScripted = false;
  std::map<LONG, QueryHandler> m_handlers;
  HRESULT m_defaultResult = E_NOTIMPL;
  std::map<GUID, ComPtr<IUnknown>, GuidLess> m_interfaces;
  std::vector<QueryCall> m_calls;
  std::map<GUID, int, GuidLess> m_qiCounts;
  LONG m_refs = 0;
  int m_addRefs = 0;
  int m_releases = 0;
};

}  // namespace qzvtest
