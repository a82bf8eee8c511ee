// The host's progress object for tests: IHostProgress recording every call, and on the same
// object (through QueryInterface, as the plug-in asks for it) an IRepairPermission whose answer
// is scriptable, and, when a test gives it a review, IRepairPlanReview.
//
//   qzvtest::FakeProgress progress;
//   progress.SetPermission(S_OK);             // consent; SetPermission(std::nullopt): no interface
//   ... CQZVFileInfo::ReadFrameTable(..., &progress, false) ...
//   EXPECT_EQ(progress.PermissionCalls().size(), 1u);
//   EXPECT_EQ(progress.Calls().front().kind, qzvtest::FakeProgress::Call::Begin);
//
// The object lives on the test's stack; Release never deletes it. RefCount() is the number of
// references taken through it (AddRef minus Release, for both interfaces), so a test can check
// that every reference handed out came back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/host.h"

namespace qzvtest {

class FakeProgress : public IHostProgress, public IRepairPermission, public IRepairPlanReview {
 public:
  struct Call {
    enum Kind { Begin, Set, End } kind;
    std::string caption;  // Begin
    LONG minimum = 0, maximum = 0;  // Begin
    LONG position = 0;              // Set
  };
  struct PermissionCall {
    HRESULT status;
    LONG_PTR reserved1, reserved2;
  };

  FakeProgress() = default;
  virtual ~FakeProgress() = default;
  FakeProgress(const FakeProgress&) = delete;
  FakeProgress& operator=(const FakeProgress&) = delete;

  // IUnknown (shared by both interfaces)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IHostProgress
  HRESULT STDMETHODCALLTYPE Reserved3() override;
  HRESULT STDMETHODCALLTYPE BeginProgress(const char* caption, LONG minimum, LONG maximum) override;
  HRESULT STDMETHODCALLTYPE SetProgress(LONG position) override;
  HRESULT STDMETHODCALLTYPE EndProgress() override;
  // IRepairPermission
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT status, LONG_PTR reserved1, LONG_PTR reserved2) override;

  // IRepairPlanReview
  HRESULT STDMETHODCALLTYPE ReviewPlan(IRepairPlan* plan) override;

  // The answer of RequestPermission; std::nullopt: QueryInterface refuses IRepairPermission.
  void SetPermission(std::optional<HRESULT> answer) { m_permission = answer; }
  // What ReviewPlan does and answers; unset: QueryInterface refuses IRepairPlanReview.
  void SetReview(std::function<HRESULT(IRepairPlan*)> review) { m_review = std::move(review); }
  int ReviewCount() const { return m_reviews; }

  IHostProgress* Progress() { return this; }
  const std::vector<Call>& Calls() const { return m_calls; }
  std::vector<LONG> Positions() const;
  int CountOf(Call::Kind kind) const;
  const std::vector<PermissionCall>& PermissionCalls() const { return m_permissionCalls; }
  int QueryInterfaceCount() const { return m_queries; }
  LONG RefCount() const { return m_refs; }

 private:
  std::optional<HRESULT> m_permission;
  std::function<HRESULT(IRepairPlan*)> m_review;
  int m_reviews = 0;
  std::vector<Call> m_calls;
  std::vector<PermissionCall> m_permissionCalls;
  int m_queries = 0;
  LONG m_refs = 0;
};

}  // namespace qzvtest
