// Header records and the stream properties derived from them and from the shared frame table.
#include "reader/JpegVideoStream.h"

#include "QZVShared/FileInfo.h"
#include "host/Log.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

LONGLONG CJpegVideoStream::NumVideoFrames() noexcept { return 0; }
LONGLONG CJpegVideoStream::NumAudioFrames() noexcept { return 0; }
LONGLONG CJpegVideoStream::AudioTotalLengthSamples() noexcept { return -1; }
void CJpegVideoStream::UpdateAudioFlag() noexcept {}
HRESULT CJpegVideoStream::RefreshHeaderCounts() noexcept { return E_FAIL; }
HRESULT CJpegVideoStream::RefreshHeaderCountsIfNeeded() noexcept { return E_FAIL; }
double CJpegVideoStream::EffectiveFrameRate() const noexcept { return -1.0; }
double CJpegVideoStream::PictureAspectRatio() const noexcept { return -1.0; }
ULONG CJpegVideoStream::FrameDataMask() const noexcept { return 0; }
