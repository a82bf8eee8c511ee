// Frame objects: interfaces, flags, geometry, IDs, transfer data and the free functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

namespace {

struct CountingUnknown final : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// The aspect ratio is passed as -1.0 rather than a real value. CreateGeometryAndImages shows the
// effect: a 720x576 frame then reports 720/576, whatever the buffer width.
VideoFrameFormat Format(const GUID& guid, LONG w, LONG h, LONG bufferWidth = 0) {
  VideoFrameFormat f;
  BuildVideoFrameFormat(f, guid, SIZE{w, h}, -1.0, bufferWidth);
  return f;
}

// The image size comes from FormatImageSize, so the buffer always matches the format. The result
// starts with one reference, which the calling test must release.
CQZVideoFrame* MakeFrame(const GUID& guid, LONG w, LONG h, ULONG allocFlags = 0) {
  const VideoFrameFormat f = Format(guid, w, h);
  return CQZVideoFrame::Create(f, static_cast<ULONG>(FormatImageSize(f)), allocFlags, 18, __FILE__, __LINE__);
}

// COM has no call to read a reference count, so this takes one reference and gives it back;
// Release returns what remains. The answer holds only while no other thread touches the object.
ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// A frame of each class: the owning frame and an allocator's wrapper (whose allocator is gone,
// so that releasing it only frees it).
struct FramePair {
  CQZVideoFrame* own;
  IQZVideoFrame* wrapper;
};
// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot be used in a
// function that returns one. The caller owns one reference to each frame and must release both.
FramePair MakePair(const GUID& guid, LONG w, LONG h, ULONG allocFlags = 0) {
  CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("frame test"));
  IQZVideoFrame* wrapper = nullptr;
  const VideoFrameFormat f = Format(guid, w, h);
  EXPECT_EQ(allocator->AllocVideoFrame(&wrapper, &f, allocFlags, __FILE__, __LINE__), S_OK);
  allocator->Release();
  return {MakeFrame(guid, w, h, allocFlags), wrapper};
}

TEST(VideoFrame, SharedQueryInterface) {
  FramePair pair = MakePair(QZV_COLOR_YUY2, 16, 4);
  // The cast gives both list elements the same type; without it the braced list mixes two pointer
  // types and the loop does not compile.
  for (IQZVideoFrame* frame : {static_cast<IQZVideoFrame*>(pair.own), pair.wrapper}) {
    SCOPED_TRACE(frame == pair.own ? "CQZVideoFrame" : "CAllocatedVideoFrame");
    ASSERT_EQ(RefCount(frame), 1u);
    IQZVideoframeID* id = nullptr;
    ASSERT_EQ(frame->QueryInterface(IID_IQZVideoframeID, reinterpret_cast<void**>(&id)), S_OK);
    IQZClientServerExchange2* exchange = nullptr;
    ASSERT_EQ(id->QueryInterface(IID_IQZClientServerExchange2, reinterpret_cast<void**>(&exchange)), S_OK);
    void* viaId = nullptr;
    void* viaExchange = nullptr;
    void* unknown = nullptr;
    EXPECT_EQ(id->QueryInterface(IID_IQZVideoFrame, &viaId), S_OK);
    EXPECT_EQ(exchange->QueryInterface(IID_IQZVideoFrame, &viaExchange), S_OK);
    EXPECT_EQ(exchange->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(viaId, frame);
    EXPECT_EQ(viaExchange, frame);
    EXPECT_EQ(unknown, static_cast<void*>(frame)) << "IUnknown is the IQZVideoFrame part";
    // The ID interface is a separate base at another address. A pointer to one interface therefore
    // can't be reinterpreted as another; QueryInterface has to supply it.
    EXPECT_NE(static_cast<void*>(id), static_cast<void*>(frame));
    // The original reference plus id, exchange, viaId, viaExchange and unknown makes 6.
    EXPECT_EQ(RefCount(frame), 6u) << "one reference per successful QueryInterface";

    // A non-null starting value makes the clearing visible; with nullptr the check below would
    // pass even if the call left the pointer alone.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(frame->QueryInterface(IID_IQZVideoAllocator, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr) << "out-pointer cleared first";
    EXPECT_EQ(exchange->QueryInterface(IID_IQZVideoFrame, nullptr), E_POINTER);
    // Casting straight from void* works here because the checks above showed that all three hold
    // the address of the IQZVideoFrame part. They take the count from 6 to 3, exchange takes it to
    // 2, and the release of id returns 1.
    for (void* p : {viaId, viaExchange, unknown}) static_cast<IQZVideoFrame*>(p)->Release();
    exchange->Release();
    EXPECT_EQ(id->Release(), 1u);
  }
  pair.own->Release();
  pair.wrapper->Release();
}

TEST(VideoFrame, CreateGeometryAndImages) {
  CountingUnknown ext;
  // The buffer is wider than the picture, 768 against 720, so the checks below can tell which of
  // the two widths each getter uses.
  VideoFrameFormat f = Format(QZV_COLOR_YUY2, 720, 576, 768);
  f.ulFlags = 0x7 | 0x100;
  f.pExtension = &ext;
  // 900000 is more than the 768 * 576 * 2 = 884736 bytes the picture needs, so a header that shows
  // 900000 must have taken the caller's size and not a computed one.
  CQZVideoFrame* frame = CQZVideoFrame::Create(f, 900000, QZ_ALLOC_ALPHA, 17, __FILE__, __LINE__);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(ext.refs, 2u) << "the frame's format holds an extension reference";
  const BITMAPINFOHEADER* h = frame->GetHeader();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biWidth, 768) << "effective width";
  EXPECT_EQ(h->biHeight, 576);
  EXPECT_EQ(h->biBitCount, 16);
  EXPECT_EQ(h->biCompression, 0x32595559u);
  EXPECT_EQ(h->biSizeImage, 900000u) << "the caller's size";
  // The pixels start right behind the 40-byte BITMAPINFOHEADER, with no padding between them.
  EXPECT_EQ(static_cast<BYTE*>(frame->GetBits()) - reinterpret_cast<const BYTE*>(h), 40);
  const BITMAPINFOHEADER* a = frame->GetAlphaHeader();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->biWidth, 768);
  EXPECT_EQ(a->biHeight, 576);
  EXPECT_EQ(a->biBitCount, 8);
  EXPECT_EQ(a->biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(a->biClrUsed, 0u);
  // Header and image, then alpha header and alpha image at one byte per pixel of the buffer width:
  // 40 + 900000 + 40 + 442368 = 1342448.
  EXPECT_EQ(frame->GetSize(), 40u + 900000 + 40 + 768 * 576);
  EXPECT_EQ(frame->GetFlags(), 0x100u) << "0x1, 0x2 and 0x4 cleared";
  EXPECT_EQ(frame->GetMemoryTag(), 17u);
  EXPECT_EQ(QzFrameDimensions(frame).cx, 720);
  EXPECT_EQ(frame->GetBufferWidth(), 768);
  // The ratio follows the picture, 720/576 = 1.25, and not the buffer, where 768/576 would give
  // about 1.33.
  EXPECT_DOUBLE_EQ(frame->GetAspectRatio(), 720.0 / 576.0);

  VideoFrameFormat out;
  // The fill pattern shows which bytes GetFormat writes: the extension pointer must still hold it
  // afterwards, so the caller receives no pointer and owes no release.
  std::memset(&out, 0xCD, sizeof out);
  ASSERT_EQ(frame->GetFormat(&out), S_OK);
  EXPECT_EQ(out.lWidth, 720);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.pExtension), static_cast<std::uintptr_t>(0xCDCDCDCDCDCDCDCDull))
      << "only the 64 bytes are copied";
  EXPECT_EQ(frame->GetFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(frame->Release(), 0u);
  EXPECT_EQ(ext.refs, 1u) << "released with the frame";

  // Each entry breaks one argument and keeps the others valid, so a null result can be put down to
  // that argument. 512 is the true size of a 16x16 YUY2 image, 16 * 16 * 2.
  struct Bad {
    const char* reason;
    VideoFrameFormat f;
    ULONG size;
  } bad[] = {
      {"GUID not in the table", Format(QzGuid("12345678-0000-0010-8000-00AA00389B71"), 16, 16), 512},
      {"image size 0", Format(QZV_COLOR_YUY2, 16, 16), 0},
      {"height 0", Format(QZV_COLOR_YUY2, 16, 0), 512},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    EXPECT_EQ(CQZVideoFrame::Create(b.f, b.size, 0, 18, __FILE__, __LINE__), nullptr);
  }
}

TEST(VideoFrame, FlagsAndValidRect) {
  FramePair withAlpha = MakePair(QZV_COLOR_YUY2, 720, 576, QZ_ALLOC_ALPHA);
  FramePair noAlpha = MakePair(QZV_COLOR_YUY2, 720, 576);
  struct Step {
    ULONG flags;
    HRESULT hr;
  };
  // The cases share frames and flags carry over, so their order matters. The second case leaves
  // the alpha frames at 0x0; the last one sets 0x2, which can't be cleared again. Run before the
  // second case, it would make both of that case's steps fail.
  struct Case {
    const char* name;
    bool alpha;
    std::vector<Step> steps;
  } cases[] = {
      {"0x4 needs an alpha image", false, {{0x4, E_INVALIDARG}, {0x1, S_OK}}},
      {"0x4 with alpha", true, {{0x4, S_OK}, {0x0, S_OK}}},
      {"0x2 cannot be cleared", true, {{0x2, S_OK}, {0x0, E_INVALIDARG}, {0x6, S_OK}, {0x2, S_OK}}},
  };
  for (const auto& c : cases) {
    // Both branches spell out std::vector because a braced list can't be an operand of the
    // conditional operator. The loop keeps the temporary vector alive until it ends.
    for (IQZVideoFrame* frame : c.alpha ? std::vector<IQZVideoFrame*>{withAlpha.own, withAlpha.wrapper}
                                        : std::vector<IQZVideoFrame*>{noAlpha.own, noAlpha.wrapper}) {
      SCOPED_TRACE(testing::Message() << c.name << (frame == withAlpha.own || frame == noAlpha.own ? " own" : " wrapper"));
      for (const auto& s : c.steps) {
        const ULONG before = frame->GetFlags();
        EXPECT_EQ(frame->SetFlags(s.flags), s.hr) << "flags " << s.flags;
        // An accepted call replaces the whole flag value and does not merge bits; a refused one
        // leaves the earlier value in place.
        EXPECT_EQ(frame->GetFlags(), s.hr == S_OK ? s.flags : before);
      }
    }
  }
  // Hidden alpha: header and bits are null until the flag goes.
  IQZVideoFrame* frame = withAlpha.own;
  // 0x2 is still set from the last case, so it has to be passed along with 0x4; 0x4 alone would be
  // refused for trying to clear it.
  ASSERT_EQ(frame->SetFlags(0x6), S_OK);
  EXPECT_EQ(frame->GetAlphaBits(), nullptr);
  EXPECT_EQ(frame->GetAlphaHeader(), nullptr);
  EXPECT_TRUE(HasAlphaChannel(frame)) << "a hidden alpha image still counts";
  EXPECT_EQ(frame->GetFlags(), 0x6u) << "flag restored after the test";
  ASSERT_EQ(frame->SetFlags(0x2), S_OK);
  EXPECT_NE(frame->GetAlphaBits(), nullptr);
  EXPECT_FALSE(HasAlphaChannel(noAlpha.own));
  EXPECT_FALSE(HasAlphaChannel(nullptr));

  // A rectangle with no overlap is stored as all zeros, not clamped to the nearest edge, and the
  // call still returns S_OK.
  struct RectCase {
    const char* name;
    RECT in, stored;
  } rects[] = {
      {"clipped to the frame", {-10, -10, 50, 50}, {0, 0, 50, 50}},
      {"outside the frame", {800, 600, 900, 700}, {0, 0, 0, 0}},
      {"whole frame", {0, 0, 720, 576}, {0, 0, 720, 576}},
  };
  for (IQZVideoFrame* f : {static_cast<IQZVideoFrame*>(noAlpha.own), noAlpha.wrapper}) {
    for (const auto& r : rects) {
      SCOPED_TRACE(r.name);
      ASSERT_EQ(f->SetValidRect(&r.in), S_OK);
      const RECT got = QzFrameValidRect(f);
      EXPECT_TRUE(EqualRect(&got, &r.stored));
    }
    EXPECT_EQ(f->SetValidRect(nullptr), E_INVALIDARG);
  }
  for (auto* p : {withAlpha.wrapper, noAlpha.wrapper}) p->Release();
  withAlpha.own->Release();
  noAlpha.own->Release();
}

TEST(VideoFrame, IdsAndTransferData) {
  FramePair pair = MakePair(QZV_COLOR_YUY2, 16, 4);
  // Used both as the ID to store and, further down, as a key that the exchange interface does not
  // know.
  const GUID someId = QzGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  for (IQZVideoFrame* frame : {static_cast<IQZVideoFrame*>(pair.own), pair.wrapper}) {
    SCOPED_TRACE(frame == pair.own ? "CQZVideoFrame" : "CAllocatedVideoFrame");
    IQZVideoframeID* id = nullptr;
    IQZClientServerExchange2* x = nullptr;
    ASSERT_EQ(frame->QueryInterface(IID_IQZVideoframeID, reinterpret_cast<void**>(&id)), S_OK);
    ASSERT_EQ(frame->QueryInterface(IID_IQZClientServerExchange2, reinterpret_cast<void**>(&x)), S_OK);
    // Starts as a non-null GUID, so reading GUID_NULL proves that GetID wrote the value of a frame
    // whose ID was never set.
    GUID got = someId;
    ASSERT_EQ(id->GetID(&got), S_OK);
    EXPECT_TRUE(IsEqualGUID(got, GUID_NULL));
    ASSERT_EQ(id->SetID(&someId), S_OK);
    ASSERT_EQ(id->GetID(&got), S_OK);
    EXPECT_TRUE(IsEqualGUID(got, someId));
    EXPECT_EQ(id->GetID(nullptr), E_POINTER);
    EXPECT_EQ(id->SetID(nullptr), E_POINTER);

    const GUID& key = QZV_KEY_FRAME_TRANSFER_DATA;
    BYTE buf[28] = {};
    // 99 is a marker that tells two failures with the same code apart: the right key with nothing
    // stored sets the size to 0, another key leaves it at 99.
    ULONG size = 99;
    EXPECT_EQ(x->Get(key, 0, &size, buf), E_UNEXPECTED) << "nothing stored yet";
    EXPECT_EQ(size, 0u);
    size = 99;
    EXPECT_EQ(x->Get(someId, 0, &size, buf), E_UNEXPECTED) << "other key";
    EXPECT_EQ(size, 99u) << "size untouched for another key";
    EXPECT_EQ(x->Set(someId, 0, 4, buf), E_UNEXPECTED);
    // Nothing is stored at this point, yet the answer is E_INVALIDARG and not E_UNEXPECTED, so the
    // pointers are checked before the stored data.
    EXPECT_EQ(x->Get(key, 0, nullptr, buf), E_INVALIDARG);
    EXPECT_EQ(x->Get(key, 0, &size, nullptr), E_INVALIDARG);
    EXPECT_EQ(x->Set(key, 0, 4, nullptr), E_INVALIDARG) << "null data with a size is refused";

    BYTE record[28];
    for (int i = 0; i < 28; ++i) record[i] = static_cast<BYTE>(i + 1);
    ASSERT_EQ(x->Set(key, 7, 28, record), S_OK);
    std::memset(record, 0, sizeof record);  // the frame keeps its own copy
    size = 0;
    // The second argument differs from the 7 given to Set and the data still comes back, so it
    // plays no part in finding the block.
    ASSERT_EQ(x->Get(key, 3, &size, buf), S_OK);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[27], 28);
    ASSERT_EQ(x->Set(key, 0, 0, nullptr), S_OK) << "size 0 empties";
    EXPECT_EQ(x->Get(key, 0, &size, buf), E_UNEXPECTED);
    EXPECT_EQ(x->Reserved5(), E_NOTIMPL);
    EXPECT_EQ(x->IsSupported(key, 0), E_NOTIMPL);
    id->Release();
    x->Release();
  }
  pair.own->Release();
  pair.wrapper->Release();
}

// The size argument of Get works both ways: on entry it is the capacity of the buffer, on return
// the number of bytes copied. A stored block of 40 bytes is read with a smaller, a larger and an
// unstated capacity.
TEST(VideoFrame, GetNeverRunsPastTheCallersBuffer) {
  CQZVideoFrame* frame = MakeFrame(QZV_COLOR_YUY2, 16, 4);
  std::vector<BYTE> stored(40);
  // The values run from 0x80 to 0xA7, so none can be mistaken for the 0x11 filler in the target
  // buffer.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<BYTE>(0x80 + i);
  ASSERT_EQ(frame->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, 40, stored.data()), S_OK);

  struct Case {
    const char* name;
    ULONG capacity;
    ULONG copied;
  } cases[] = {
      {"capacity below the stored block", 28, 28},
      {"capacity above the stored block", 64, 40},
      {"capacity 0 means the caller did not say", 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is 64 bytes in every case, more than the stored 40, so a copy that ignored the
    // capacity would show up as changed filler and not as a write outside the vector.
    std::vector<BYTE> buffer(64, 0x11);
    ULONG size = c.capacity;
    ASSERT_EQ(frame->Get(QZV_KEY_FRAME_TRANSFER_DATA, 0, &size, buffer.data()), S_OK);
    EXPECT_EQ(size, c.copied);
    EXPECT_EQ(std::memcmp(buffer.data(), stored.data(), c.copied), 0);
    for (std::size_t i = c.copied; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x11) << "byte " << i;
  }

  // The system's own readers pass 28-byte buffers.
  struct {
    // Two byte arrays need no padding between them, so the guard begins at byte 28 and catches the
    // first byte written too far. The frame still holds 40 bytes here.
    BYTE record[28];
    BYTE guard[16];
  } out;
  std::memset(&out, 0x22, sizeof out);
  EXPECT_EQ(QueryFrameTransferData(frame, out.record), S_OK);
  for (BYTE g : out.guard) ASSERT_EQ(g, 0x22);
  CQZVideoFrame* copy = MakeFrame(QZV_COLOR_YUY2, 16, 4);
  CopyFrameTransferData(copy, frame);
  // Capacity 0 sets no limit, so the 28 reported below is the length actually stored in the copy
  // and not a cut made by this read.
  ULONG size = 0;
  std::vector<BYTE> buffer(64);
  ASSERT_EQ(copy->Get(QZV_KEY_FRAME_TRANSFER_DATA, 0, &size, buffer.data()), S_OK);
  EXPECT_EQ(size, 28u) << "the copy carries the 28-byte record";
  // The bytes match exactly because the four at offset 20 are not zero (they start with 0x94); a
  // zero there would have been replaced by the chroma code of the color format.
  EXPECT_EQ(std::memcmp(buffer.data(), stored.data(), 28), 0);
  copy->Release();
  frame->Release();
}

TEST(VideoFrame, QueryFrameTransferDataFillsChromaCode) {
  // The chroma code is the LONG at byte 20 of the 28-byte record. QueryFrameTransferData fills it
  // from the frame's color format when it is 0 and keeps any other value, as the case with 7
  // shows.
  struct Case {
    const char* name;
    GUID guid;
    LONG stored, expected;
  } cases[] = {
      {"YUY2 fills 2", QZV_COLOR_YUY2, 0, 2},  {"YV12 fills 1", QZV_COLOR_YV12, 0, 1},
      {"NV12 fills 1", QZV_COLOR_NV12, 0, 1},  {"YV16 fills 2", QZV_COLOR_YV16, 0, 2},
      {"YV24 fills 4", QZV_COLOR_YV24, 0, 4},  {"RGB24 stays 0", QZV_COLOR_RGB24, 0, 0},
      {"stored code kept", QZV_COLOR_YUY2, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePair pair = MakePair(c.guid, 16, 4);
    for (IQZVideoFrame* frame : {static_cast<IQZVideoFrame*>(pair.own), pair.wrapper}) {
      BYTE record[28] = {};
      record[3] = 0x5E;
      std::memcpy(record + 20, &c.stored, 4);
      ASSERT_EQ(QueryFrameTransferData(frame, record), E_UNEXPECTED) << "no record stored";
      // Set is reached through the concrete class, which differs between the two frames, hence the
      // two branches.
      ASSERT_EQ(frame == pair.own ? pair.own->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, 28, record)
                                  : static_cast<CQZVideoAllocator::CAllocatedVideoFrame*>(frame)->Set(
                                        QZV_KEY_FRAME_TRANSFER_DATA, 0, 28, record),
                S_OK);
      BYTE out[28];
      // Prefilled with 0xFF, so neither the code nor the marker in byte 3 can look right unless
      // the call wrote it.
      std::memset(out, 0xFF, sizeof out);
      ASSERT_EQ(QueryFrameTransferData(frame, out), S_OK);
      LONG code;
      std::memcpy(&code, out + 20, 4);
      EXPECT_EQ(code, c.expected);
      EXPECT_EQ(out[3], 0x5E) << "other bytes pass through";
    }
    pair.own->Release();
    pair.wrapper->Release();
  }
  BYTE out[28];
  EXPECT_EQ(QueryFrameTransferData(nullptr, out), E_POINTER);
  // This frame never receives a record, so it also serves as the empty source for the copy test
  // below.
  CQZVideoFrame* frame = MakeFrame(QZV_COLOR_YUY2, 16, 4);
  EXPECT_EQ(QueryFrameTransferData(frame, nullptr), E_POINTER);

  // Copy: a source without a record leaves the destination alone.
  CQZVideoFrame* dst = MakeFrame(QZV_COLOR_YUY2, 16, 4);
  BYTE record[28] = {9};
  ASSERT_EQ(dst->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, 28, record), S_OK);
  CopyFrameTransferData(dst, frame);
  ULONG size = 0;
  ASSERT_EQ(dst->Get(QZV_KEY_FRAME_TRANSFER_DATA, 0, &size, out), S_OK);
  EXPECT_EQ(out[0], 9);
  // A null source must simply be tolerated; the test passes if the call returns.
  CopyFrameTransferData(dst, nullptr);
  frame->Release();
  dst->Release();
}

TEST(VideoFrame, FreeFunctions) {
  FramePair pair = MakePair(QZV_COLOR_YV12, 16, 4);
  EXPECT_EQ(FindVideoFrameObject(pair.own), pair.own);
  // For a wrapper the result is the frame inside it, a different object from the wrapper. The
  // shared header address proves that it is the one the wrapper forwards to.
  CQZVideoFrame* inner = FindVideoFrameObject(pair.wrapper);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(static_cast<IQZVideoFrame*>(inner), pair.wrapper);
  EXPECT_EQ(inner->GetHeader(), pair.wrapper->GetHeader()) << "the wrapper forwards to its frame";
  EXPECT_EQ(FindVideoFrameObject(nullptr), nullptr);

  VideoFrameFormat f;
  BuildVideoFrameFormat(f, QZV_COLOR_YUY2, SIZE{1, 1}, -1.0, 0);
  CountingUnknown ext;
  f.pExtension = &ext;
  // This reference stands for the one that f owns through pExtension. It raises the count to 2,
  // and GetFrameFormat must release it while emptying f, which brings it back to 1.
  ext.AddRef();
  GetFrameFormat(f, pair.wrapper);
  EXPECT_EQ(ext.refs, 1u) << "out was emptied first";
  EXPECT_EQ(f.pExtension, nullptr);
  EXPECT_TRUE(IsEqualGUID(f.guidColorFormat, QZV_COLOR_YV12));
  EXPECT_EQ(f.lWidth, 16);
  // A null frame is no error: the format is reset to its defaults, so the YV12 values from the
  // previous call must be gone.
  GetFrameFormat(f, nullptr);
  EXPECT_TRUE(IsEqualGUID(f.guidColorFormat, GUID_NULL));
  EXPECT_EQ(f.ulSize, 64u);
  EXPECT_EQ(f.ulAspectY, 1u);
  EXPECT_TRUE(IsEqualGUID(GetFrameColorFormat(pair.own), QZV_COLOR_YV12));
  EXPECT_TRUE(IsEqualGUID(GetFrameColorFormat(nullptr), GUID_NULL));
  pair.own->Release();
  pair.wrapper->Release();
}

// A wrapper that holds no frame must answer each call without following the null pointer. Plain
// getters return null, zero or -1.0 for the aspect ratio, while GetFormat, SetValidRect and
// SetFlags return E_POINTER.
TEST(VideoFrame, WrapperWithoutFrameAnswersEmpty) {
  auto* wrapper = new CQZVideoAllocator::CAllocatedVideoFrame(nullptr, nullptr, 0);
  VideoFrameFormat f;
  RECT r{1, 2, 3, 4};
  EXPECT_EQ(wrapper->GetHeader(), nullptr);
  EXPECT_EQ(wrapper->GetBits(), nullptr);
  EXPECT_EQ(wrapper->GetAlphaHeader(), nullptr);
  EXPECT_EQ(wrapper->GetAlphaBits(), nullptr);
  EXPECT_EQ(wrapper->GetSize(), 0u);
  EXPECT_EQ(wrapper->GetFormat(&f), E_POINTER);
  EXPECT_EQ(QzFrameDimensions(wrapper).cx, 0);
  EXPECT_EQ(wrapper->GetAspectRatio(), -1.0);
  EXPECT_EQ(wrapper->GetBufferWidth(), 0);
  const RECT zero{0, 0, 0, 0}, got = QzFrameValidRect(wrapper);
  EXPECT_TRUE(EqualRect(&got, &zero));
  EXPECT_EQ(wrapper->GetFlags(), 0u);
  EXPECT_EQ(wrapper->SetValidRect(&r), E_POINTER);
  EXPECT_EQ(wrapper->SetFlags(0), E_POINTER);
  EXPECT_EQ(FindVideoFrameObject(wrapper), nullptr);
  EXPECT_EQ(wrapper->Release(), 0u);
}

// SetFormat may change flags, aspect ratio and extension, but the buffer is already laid out, so a
// format with another size or color format is refused.
TEST(VideoFrame, SetFormatKeepsGeometry) {
  CQZVideoFrame* frame = MakeFrame(QZV_COLOR_YUY2, 720, 576);
  VideoFrameFormat other = Format(QZV_COLOR_YUY2, 720, 576);
  other.ulFlags = 0x40;
  other.ulAspectX = 16;
  other.ulAspectY = 9;
  CountingUnknown ext;
  other.pExtension = &ext;
  ASSERT_EQ(frame->SetFormat(other), S_OK);
  EXPECT_EQ(frame->GetFlags(), 0x40u);
  EXPECT_DOUBLE_EQ(frame->GetAspectRatio(), 16.0 / 9.0);
  // One reference is the test's own, the other was taken by the frame. The frame is released
  // before ext goes out of scope, which it must be because ext lives on the stack.
  EXPECT_EQ(ext.refs, 2u);
  EXPECT_EQ(frame->SetFormat(Format(QZV_COLOR_YUY2, 720, 480)), E_INVALIDARG);
  // The size is the same here and the color format alone differs, so this refusal does not depend
  // on the height check above.
  EXPECT_EQ(frame->SetFormat(Format(QZV_COLOR_YV12, 720, 576)), E_INVALIDARG);
  EXPECT_EQ(frame->GetFlags(), 0x40u) << "no change on failure";
  frame->Release();
  EXPECT_EQ(ext.refs, 1u);
}

}  // namespace
