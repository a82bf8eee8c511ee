// A host's view of a frame, as an MSVC-built host declares and calls it. In the Windows build this
// file is compiled by clang for the MSVC ABI, without system headers, and linked into the mingw
// test program; elsewhere it is compiled with the tests and calls through the platform's own ABI.
#include "frame_abi_probe.h"

#ifdef _MSC_VER
// The compiler refers to this whenever floating point is used; the MSVC runtime would define it.
extern "C" int _fltused = 0;
#endif

namespace msvc_host {

struct Guid {
  unsigned data1;
  unsigned short data2, data3;
  unsigned char data4[8];
};
struct Size {
  int cx, cy;
};
struct Rect {
  int left, top, right, bottom;
};

struct IUnknown {
  virtual int QueryInterface(const Guid& iid, void** out) = 0;  // 0
  virtual unsigned AddRef() = 0;                                // 1
  virtual unsigned Release() = 0;                               // 2
};

// Slot for slot the frame interface of include/qzv/frame.h, written as MSVC sees it: the two
// structures come back by value, which MSVC passes through a hidden pointer after `this`.
struct IQZVideoFrame : IUnknown {
  virtual void* GetHeader() = 0;                     // 3
  virtual void* GetBits() = 0;                       // 4
  virtual void* GetAlphaHeader() = 0;                // 5
  virtual void* GetAlphaBits() = 0;                  // 6
  virtual unsigned GetSize() = 0;                    // 7
  virtual int GetFormat(void* out) = 0;              // 8
  virtual Size GetDimensions() = 0;                  // 9
  virtual double GetAspectRatio() = 0;               // 10
  virtual int GetBufferWidth() = 0;                  // 11
  virtual Rect GetValidRect() = 0;                   // 12
  virtual unsigned GetFlags() = 0;                   // 13
  virtual int SetValidRect(const Rect* rect) = 0;    // 14
  virtual int SetFlags(unsigned flags) = 0;          // 15
};

FrameAbiProbeRect ToProbe(const Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace msvc_host

extern "C" int QzFrameAbiProbe(void* object, const FrameAbiProbeRect* newValid, unsigned newFlags,
                               FrameAbiProbeResult* out) {
  using namespace msvc_host;
  auto* frame = static_cast<IQZVideoFrame*>(object);

  const Size size = frame->GetDimensions();
  out->cx = size.cx;
  out->cy = size.cy;

  // A callee that takes the result pointer first writes the rectangle over the object's table
  // pointers; watch the leading words so that the test can report it instead of crashing.
  volatile unsigned long long* words = static_cast<volatile unsigned long long*>(object);
  unsigned long long before[4];
  for (int i = 0; i < 4; ++i) before[i] = words[i];
  const Rect valid = frame->GetValidRect();
  out->valid = ToProbe(valid);
  out->objectOverwritten = 0;
  for (int i = 0; i < 4; ++i) {
    if (words[i] == before[i]) continue;
    out->objectOverwritten = 1;
    words[i] = before[i];
  }
  if (out->objectOverwritten) return 1;

  out->aspectRatio = frame->GetAspectRatio();
  out->bufferWidth = frame->GetBufferWidth();
  out->flags = frame->GetFlags();
  const Rect wanted{newValid->left, newValid->top, newValid->right, newValid->bottom};
  out->setValidRectResult = frame->SetValidRect(&wanted);
  out->setFlagsResult = frame->SetFlags(newFlags);
  out->validAfter = ToProbe(frame->GetValidRect());
  out->flagsAfter = frame->GetFlags();
  out->refsAfterAddRef = frame->AddRef();
  frame->Release();
  return 0;
}
