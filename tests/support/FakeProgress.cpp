/*
 * Records what the plug-in does with the host's progress object and answers from what the test has
 * set. Progress and permission calls are logged with their arguments, review calls are only
 * counted. QueryInterface hands out the two optional interfaces only while their answers are set,
 * and every interface shares one reference count.
 */
#include "FakeProgress.h"

namespace qzvtest {

namespace {
// IHostProgress has no interface ID of its own in the contract; the fake answers IUnknown and
// IRepairPermission.
constexpr IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}  // namespace

HRESULT FakeProgress::QueryInterface(REFIID iid, void** out) {
  // Counted before any check, so refused queries and those with a null out count too.
  ++m_queries;
  if (!out) return E_POINTER;
  *out = nullptr;
  // The cast names IHostProgress because a direct cast to IUnknown would be ambiguous among three
  // bases; the one fixed path also keeps the identity pointer constant.
  if (IsEqualIID(iid, kIUnknown)) {
    *out = static_cast<IHostProgress*>(this);
  } else if (IsEqualIID(iid, IID_IRepairPermission) && m_permission) {
    *out = static_cast<IRepairPermission*>(this);
  } else if (IsEqualIID(iid, IID_IRepairPlanReview) && m_review) {
    *out = static_cast<IRepairPlanReview*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FakeProgress::AddRef() { return static_cast<ULONG>(++m_refs); }
ULONG FakeProgress::Release() { return static_cast<ULONG>(--m_refs); }

HRESULT FakeProgress::Reserved3() { return E_NOTIMPL; }

HRESULT FakeProgress::ReviewPlan(IRepairPlan* plan) {
  ++m_reviews;
  return m_review ? m_review(plan) : E_NOTIMPL;
}

HRESULT FakeProgress::BeginProgress(const char* caption, LONG minimum, LONG maximum) {
  m_calls.push_back(Call{Call::Begin, caption ? caption : "(null)", minimum, maximum, 0});
  return S_OK;
}

HRESULT FakeProgress::SetProgress(LONG position) {
  m_calls.push_back(Call{Call::Set, {}, 0, 0, position});
  return S_OK;
}

HRESULT FakeProgress::EndProgress() {
  m_calls.push_back(Call{Call::End, {}, 0, 0, 0});
  return S_OK;
}

HRESULT FakeProgress::RequestPermission(HRESULT status, LONG_PTR reserved1, LONG_PTR reserved2) {
  m_permissionCalls.push_back(PermissionCall{status, reserved1, reserved2});
  // A call made while no answer is set is still recorded, and fails with E_UNEXPECTED.
  return m_permission.value_or(E_UNEXPECTED);
}

std::vector<LONG> FakeProgress::Positions() const {
  std::vector<LONG> out;
  for (const Call& c : m_calls) {
    if (c.kind == Call::Set) out.push_back(c.position);
  }
  return out;
}

int FakeProgress::CountOf(Call::Kind kind) const {
  int n = 0;
  for (const Call& c : m_calls) n += c.kind == kind ? 1 : 0;
  return n;
}

}  // namespace qzvtest
