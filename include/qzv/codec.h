// SPDX-License-Identifier: MIT
// The JPEG codec module's decoder, as the reader uses it. The module (QZJPEG_x64) exports
// DllGetClassObject and QZSetHost; the decoder class is CLSID_QZJpegCodec.
#pragma once

#include "qzv/frame.h"
#include "qzv/guids.h"

struct IJpegDecoder : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3, not used
  // 4: decodes into *frame (a frame from the allocator given to SetAllocator; an incoming frame
  // may be reused). colorFormat is the wanted colour code, or -1 to take the decoder's own choice,
  // which is written back. bufferWidth and height 0 mean the picture's own. mode is 1.
  // A failing call leaves *frame empty.
  virtual HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame** frame, const void* data, ULONG size, LONG* colorFormat,
                                           LONG bufferWidth, LONG height, LONG mode, LONG reserved) = 0;
  // 5: the allocator output frames come from; reserved 0.
  virtual HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator* allocator, LONG reserved) = 0;
};

// Queried on a decoder (IID_IJpegBandDecoder): one picture decoded on several threads. A picture
// whose restart intervals start MCU rows is cut into bands of whole rows, each decoded on a thread
// of its own, wherever the frame is made from the picture's planes (the planar codes and "YUY2";
// RGB is decoded whole); the frame is the one a decode on one thread makes. Without a call to
// SetBandThreads a decoder decodes on the caller's thread only.
struct IJpegBandDecoder : IUnknown {
  // 3: the threads each later Decode may use, the caller's among them (the others are started for
  // the call and ended before it returns); 1 or less: the caller's only; at most 16. S_OK.
  virtual HRESULT STDMETHODCALLTYPE SetBandThreads(LONG threads) = 0;
  // 4: the bands the last Decode was decoded in; 0 when it was decoded whole.
  virtual LONG STDMETHODCALLTYPE GetLastBands() = 0;
};
