// Fake sibling codec modules for the codec loading tests. One source builds several modules
// (tests/CMakeLists.txt): the full one (DllGetClassObject, QZSetHost), one without QZSetHost and
// one without DllGetClassObject. Each exports FakeSiblingGetControl, through which a test scripts
// the module's answers and reads what the loader did with it. Modules stay loaded for the whole
// test process, so a test resets the record first. The objects are decoders (IJpegDecoder) that
// accept an allocator and decode nothing.
#pragma once

#include "platform/qzwin.h"

struct FakeSiblingControl {
  // ---- Script ----
  HRESULT getClassObjectResult;  // what DllGetClassObject returns (S_OK by default)
  bool factoryWithFailure;       // hand out the factory (with a reference) even with another result
  HRESULT createInstanceResult;  // what CreateInstance returns (S_OK: a new object)
  bool garbageOnFailure;         // a failing CreateInstance writes a non-null pointer into *out

  // ---- Record ----
  int getClassObjectCalls;
  CLSID clsid;                   // of the last DllGetClassObject
  IID factoryIid;
  int createInstanceCalls;
  IID objectIid;                 // of the last CreateInstance
  bool outerWasNull;
  int setHostCalls;
  IUnknown* host;                // of the last QZSetHost
  void* reserved;
  ULONG hostRefsSeen;            // the host's count when QZSetHost ran (by AddRef and Release)
  long factoryRefs;              // references on the module's factory now held by others
  long liveObjects;              // created objects not yet destroyed
  int setAllocatorCalls;         // IJpegDecoder::SetAllocator on the created objects
};

// FakeSiblingGetControl(reset): the module's control block with the live counts brought up to
// date; reset restores the script's defaults and clears the record first (the counts stay).
using PFN_FakeSiblingGetControl = FakeSiblingControl* (*)(bool reset);
