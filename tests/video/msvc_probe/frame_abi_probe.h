// What the frame probe saw. Shared by the probe, which is compiled for the host's ABI without
// any system header, and by the test, so it uses only types of the same size on every target.
#pragma once

struct FrameAbiProbeRect {
  int left, top, right, bottom;
};

struct FrameAbiProbeResult {
  int cx, cy;                     // GetDimensions
  FrameAbiProbeRect valid;        // GetValidRect
  int objectOverwritten;          // GetValidRect changed the object's leading words
  double aspectRatio;             // GetAspectRatio
  int bufferWidth;                // GetBufferWidth
  unsigned flags;                 // GetFlags
  int setValidRectResult;         // SetValidRect(rect) as an HRESULT
  int setFlagsResult;             // SetFlags(flags) as an HRESULT
  FrameAbiProbeRect validAfter;   // GetValidRect after SetValidRect
  unsigned flagsAfter;            // GetFlags after SetFlags
  unsigned refsAfterAddRef;       // AddRef's answer; Release follows at once
};

// Calls the frame's slots 9 to 15 as an MSVC-built host does. Returns 0 when it ran through,
// 1 when GetValidRect overwrote the object (the probe then puts the words back and stops, since
// every later call would go through a ruined table).
extern "C" int QzFrameAbiProbe(void* frame, const FrameAbiProbeRect* newValid, unsigned newFlags,
                               FrameAbiProbeResult* out);
