// SPDX-License-Identifier: MIT
// Interfaces the host implements and the plug-in calls. Slot order is the declaration order
// (0-2 are IUnknown's). Results of these calls are checked by sign only, unless noted.
#pragma once

#include "qzv/guids.h"
#include "qzv/records.h"

// Keyed questions to the host (QZV_QUERY_*). The plug-in always passes flags 0.
struct IHostQuery : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Query(LONG key, LONG* type, void* data, ULONG* size, LONG flags) = 0;  // 3
};

// The host's current default video format.
struct IHostVideoDefaults : IUnknown {
  // 3: the plug-in passes 1 and receives a handle for slot 4.
  virtual HRESULT STDMETHODCALLTYPE GetDefaultsHandle(LONG which, ULONGLONG* handle) = 0;
  // 4: fills the record; the plug-in passes reserved 0 and the flags QZV_HVD_ALL.
  virtual HRESULT STDMETHODCALLTYPE GetVideoDefaults(ULONGLONG handle, HostVideoDefaults* record, LONG reserved) = 0;
};

// The host's progress object, given in StatusInfo (no interface ID: the plug-in never queries
// for it, only for IRepairPermission on it). Progress runs from 0 to 1000.
struct IHostProgress : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;                                                // 3
  virtual HRESULT STDMETHODCALLTYPE BeginProgress(const char* caption, LONG minimum, LONG maximum) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE SetProgress(LONG position) = 0;                                 // 5
  virtual HRESULT STDMETHODCALLTYPE EndProgress() = 0;                                              // 6
};

// Consent to write a rebuilt frame table back into the file: queried on the progress object.
struct IRepairPermission : IUnknown {
  // 3: status is S_FRAME_TABLE_REBUILT, the other two 0; exactly S_OK gives consent, a failure
  // stops the rebuild, any other success rebuilds without writing back.
  virtual HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT status, LONG_PTR reserved1, LONG_PTR reserved2) = 0;
};

// The repair of a file whose frame table was rebuilt, worked out before anything is written: the
// cut, each write and flush in the order they are made, the byte ranges of the file they change,
// and, once applied, what came of it. Handed to IRepairPlanReview; a host that keeps it (AddRef)
// reads its result once the call that opened the file has returned. The plan holds the module
// loaded until its last reference goes.
struct IRepairPlan : IUnknown {
  // 3: what the repair does; info->ulSize must be QZV_REPAIR_PLAN_INFO_SIZE.
  virtual HRESULT STDMETHODCALLTYPE GetInfo(RepairPlanInfo* info) = 0;
  // 4: step index (0 .. ulSteps - 1) in the order it is applied; E_INVALIDARG beyond.
  virtual HRESULT STDMETHODCALLTYPE GetStep(ULONG index, RepairStep* step) = 0;
  // 5: range index (0 .. ulRanges - 1) of the file as it was planned that the repair overwrites
  // or cuts away, in file order, apart; E_INVALIDARG beyond. Saving these bytes saves all that
  // the repair can change of the file: the rest of it the repair never writes.
  virtual HRESULT STDMETHODCALLTYPE GetRange(ULONG index, RepairRange* range) = 0;
  // 6: the outcome so far; result->ulSize must be QZV_REPAIR_RESULT_SIZE.
  virtual HRESULT STDMETHODCALLTYPE GetResult(RepairResult* result) = 0;
};

// A repair's plan, shown to the host after consent and the rebuild and before the first write:
// queried on the progress object, beside IRepairPermission.
struct IRepairPlanReview : IUnknown {
  // 3: exactly S_OK lets the plug-in apply the plan; any other answer writes nothing (the
  // rebuilt table then serves from memory only).
  virtual HRESULT STDMETHODCALLTYPE ReviewPlan(IRepairPlan* plan) = 0;
};

// The host's logger. Identifiers are GUIDs passed by value; lengths are in characters.
struct IHostLogger : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterClient(const WCHAR* clientName, ULONG length, GUID clientId) = 0;  // 3
  // 4: kind is QZV_LOGGER_CHANNEL_KIND.
  virtual HRESULT STDMETHODCALLTYPE OpenChannel(GUID clientId, const WCHAR* channelName, ULONG length, LONG kind,
                                                GUID* channelId) = 0;
  // 5: QZV_LOGGER_CMD_*.
  virtual HRESULT STDMETHODCALLTYPE Command(GUID clientId, GUID channelId, LONG command, void* data, ULONG size,
                                            ULONG flags) = 0;
};
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CHANNEL_KIND = 5;
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CMD_WRITE = 1;          // data: the line, size: its length
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CMD_GET_LEVEL = 2;      // data: LONG receiving the threshold, size 4
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CMD_SET_LEVEL = 3;      // data: LONG threshold, size 4 (last step of binding)
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CMD_GET_TEXT = 4;       // data: n+1 zeroed characters, size n+1
QZV_INLINE_CONSTEXPR LONG QZV_LOGGER_CMD_GET_TEXT_LEN = 5;   // data: LONG receiving n, size 4
