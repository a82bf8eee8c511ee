// Decodes the input as JPEG bytes with the codec module's decoder (its sources are linked into
// this target) into every colour code the reader may ask for, at the picture's own width and at a
// wider buffer of odd width, through an allocator of the core. Each decode is repeated into the
// frame it produced (the in-place path). A failure leaves the slot empty and the code as it was;
// a success gives a frame whose header is the one the asked format describes, with an image
// that covers all its rows inside the frame's memory. Two new decoders then decode the input in
// every code, one whole and one in bands on three threads where the picture allows it: the same
// answers, codes and bytes (new decoders for each input, since a decoder keeps the tables of the
// pictures it decoded before for a picture that leaves one out). Every frame goes back to the
// allocator.
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>

#include "FuzzInput.h"
#include "codec/JpegDecoder.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/VideoAllocator.h"

// The module lock the decoders count (the module's own CodecModule.cpp also holds the class
// factory and the exports, which the core already defines).
namespace qzjpeg {
namespace {
LONG g_lLocks = 0;
}
void LockModule() noexcept { ++g_lLocks; }
void UnlockModule() noexcept { --g_lLocks; }
LONG ModuleLockCount() noexcept { return g_lLocks; }
}  // namespace qzjpeg

namespace {

// The codes the reader may ask for and the colour GUID of the frame each must give (null: the
// picture's own layout decides).
struct Request {
  LONG code;
  const GUID* guid;
};
const Request kRequests[] = {
    {-1, nullptr},
    {static_cast<LONG>(QZ_CODE_RGB), &QZV_COLOR_RGB24},
    {static_cast<LONG>(QZ_CODE_YV12), &QZV_COLOR_YV12},
    {static_cast<LONG>(QZ_CODE_YUY2), &QZV_COLOR_YUY2},
    {static_cast<LONG>(QZ_CODE_YV16), &QZV_COLOR_YV16},
    {static_cast<LONG>(QZ_CODE_YV24), &QZV_COLOR_YV24},
    {static_cast<LONG>(QZ_CODE_RGB8), &QZV_COLOR_RGB8},
};

bool IsNativeGuid(const GUID& g) {
  for (const GUID* n : {&QZV_COLOR_YV12, &QZV_COLOR_YV16, &QZV_COLOR_YV24, &QZV_COLOR_RGB8, &QZV_COLOR_RGB24}) {
    if (IsEqualGUID(g, *n)) return true;
  }
  return false;
}

struct Fixture {
  Fixture() {
    allocator = CreateVideoAllocator(TEXT("fuzz codec allocator"));
    QZV_FUZZ_REQUIRE(allocator);
    decoder = new qzjpeg::CJpegDecoder;
    QZV_FUZZ_REQUIRE(decoder->SetAllocator(allocator, 0) == S_OK);
  }
  CQZVideoAllocator* allocator = nullptr;  // both live for the whole process
  qzjpeg::CJpegDecoder* decoder = nullptr;
};

// A decoder on one thread and one in bands on three, new for this input, decode it alike.
void CheckBanded(IQZVideoAllocator* allocator, const std::uint8_t* data, std::size_t size) {
  auto* whole = new qzjpeg::CJpegDecoder;
  auto* banded = new qzjpeg::CJpegDecoder;
  QZV_FUZZ_REQUIRE(whole->SetAllocator(allocator, 0) == S_OK && banded->SetAllocator(allocator, 0) == S_OK);
  QZV_FUZZ_REQUIRE(banded->SetBandThreads(3) == S_OK);
  for (const Request& req : kRequests) {
    IQZVideoFrame* a = nullptr;
    IQZVideoFrame* b = nullptr;
    LONG codeA = req.code, codeB = req.code;
    const HRESULT hrA = whole->Decode(&a, data, static_cast<ULONG>(size), &codeA, 0, 0, 1, 0);
    const HRESULT hrB = banded->Decode(&b, data, static_cast<ULONG>(size), &codeB, 0, 0, 1, 0);
    QZV_FUZZ_REQUIRE(hrA == hrB && codeA == codeB);
    if (SUCCEEDED(hrA)) {
      const std::uint64_t image = GetDibImageSize(a->GetHeader());
      QZV_FUZZ_REQUIRE(image == GetDibImageSize(b->GetHeader()));
      QZV_FUZZ_REQUIRE(std::memcmp(a->GetBits(), b->GetBits(), static_cast<std::size_t>(image)) == 0);
    }
    if (a) a->Release();
    if (b) b->Release();
  }
  whole->Release();
  banded->Release();
}

Fixture& Get() {
  static Fixture f;
  return f;
}

// Checks one decode's outcome; width and height are the picture's (0 when its header is unreadable).
void CheckResult(HRESULT hr, IQZVideoFrame* frame, const Request& req, LONG codeOut, LONG bufferWidth, int width,
                 int height) {
  if (FAILED(hr)) {
    QZV_FUZZ_REQUIRE(frame == nullptr);
    QZV_FUZZ_REQUIRE(codeOut == req.code);
    return;
  }
  QZV_FUZZ_REQUIRE(hr == S_OK);
  QZV_FUZZ_REQUIRE(frame != nullptr);
  QZV_FUZZ_REQUIRE(width > 0 && height > 0);  // TurboJPEG read the same header
  VideoFrameFormat format{};
  QZV_FUZZ_REQUIRE(SUCCEEDED(frame->GetFormat(&format)));
  const GUID guid = format.guidColorFormat;
  QZV_FUZZ_REQUIRE(req.guid ? IsEqualGUID(guid, *req.guid) : IsNativeGuid(guid));
  QZV_FUZZ_REQUIRE(format.lWidth == width && format.lHeight == height);
  ResetVideoFrameFormat(format);
  if (req.code != -1) QZV_FUZZ_REQUIRE(codeOut == req.code);

  const BITMAPINFOHEADER* header = frame->GetHeader();
  QZV_FUZZ_REQUIRE(header != nullptr);
  BITMAPINFOHEADER expected{};
  QZV_FUZZ_REQUIRE(HeaderFromFormat(&expected, guid, SIZE{width, height}, bufferWidth) == S_OK);
  QZV_FUZZ_REQUIRE(header->biWidth == (bufferWidth ? bufferWidth : width));
  QZV_FUZZ_REQUIRE(AbsDim(header->biHeight) == static_cast<std::uint64_t>(height));
  QZV_FUZZ_REQUIRE(header->biBitCount == expected.biBitCount);
  // The header carries the code written back (for RGB24 the one asked for: 0 or the RGB24 code).
  QZV_FUZZ_REQUIRE(static_cast<LONG>(header->biCompression) == codeOut);
  if (!IsEqualGUID(guid, QZV_COLOR_RGB24) && !IsEqualGUID(guid, QZV_COLOR_RGB8)) {
    QZV_FUZZ_REQUIRE(header->biCompression == expected.biCompression);
  }
  const std::uint64_t image = GetDibImageSize(header);
  QZV_FUZZ_REQUIRE(image >= CalcImageSize(header));
  if (HasAddressableRows(header->biCompression)) {
    QZV_FUZZ_REQUIRE(image >= static_cast<std::uint64_t>(CalcDibStride(header)) * AbsDim(header->biHeight));
  }
  QZV_FUZZ_REQUIRE(frame->GetSize() >= image);
  QZV_FUZZ_REQUIRE(frame->GetBits() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = Get();

  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjhandle tj = tjInitDecompress()) {
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &width, &height, &subsamp, &colorspace) != 0) {
      width = height = 0;
    }
    tjDestroy(tj);
  }
  // A buffer wider than the picture by an odd number of columns (1 to 7), taken from the input.
  const LONG wider = width > 0 ? width + 1 + 2 * (data[size - 1] % 4) : 3;

  for (const Request& req : kRequests) {
    IQZVideoFrame* slot = nullptr;  // kept between the calls: a same-format frame is decoded into
    for (LONG bufferWidth : {LONG{0}, LONG{0}, wider, wider}) {
      LONG code = req.code;
      const HRESULT hr = f.decoder->Decode(&slot, data, static_cast<ULONG>(size), &code, bufferWidth, 0, 1, 0);
      CheckResult(hr, slot, req, code, bufferWidth, width, height);
    }
    if (slot) slot->Release();
  }
  CheckBanded(f.allocator, data, size);
  QZV_FUZZ_REQUIRE(f.allocator->GetNumInUse() == 0);
  return 0;
}
