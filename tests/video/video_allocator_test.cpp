// The pooled frame allocator: hand-out, reuse, pool trimming, byte counters and its log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "video/VideoAllocator.h"

namespace {

using qzvtest::LogCapture;

// Drives the allocator through its calls and compares the returned frames, the pool and byte
// counters, and the log. Format builds a request, the Allocator fixture supplies a new allocator
// for each of its tests, and Events turns captured log lines into tokens whose order is checked. A
// frame requested with QZ_ALLOC_REUSABLE returns to the pool on release while its allocator lives,
// and a later matching request takes it out again. The byte counters are static, so tests compare
// them with values read at their start. Header addresses identify an image across hand-outs, since
// the wrapper around it changes.
VideoFrameFormat Format(const GUID& guid, LONG w, LONG h, LONG bufferWidth = 0) {
  VideoFrameFormat f;
  BuildVideoFrameFormat(f, guid, SIZE{w, h}, -1.0, bufferWidth);
  return f;
}

// Each WCHAR becomes exactly one char, with '?' for anything outside ASCII, so positions and
// lengths in the narrowed text match the logged line.
std::string Narrow(const std::basic_string<WCHAR>& s) {
  std::string out;
  for (WCHAR c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The allocator's lines, each reduced to a token: the event and, for the garbage collection,
// its numbers.
std::vector<std::string> Events(const LogCapture& capture) {
  // An allocator line that fits no branch is kept as "unknown: " plus its text, so an unexpected
  // message breaks the comparison instead of disappearing.
  std::vector<std::string> events;
  for (const auto& line : capture.Lines()) {
    const std::string t = Narrow(line.text);
    // The totals line carries no allocator name, so it is recognised by its start. A deletion
    // therefore yields two tokens, "deleted" and "totals", while an "allocated" line has its
    // totals further along and yields one.
    if (t.find("QZVideoAllocator") == std::string::npos && t.rfind("total = ", 0) != 0) continue;
    auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
    if (t.rfind("total = ", 0) == 0) events.push_back("totals");
    else if (has("INFO: allocated video frame")) events.push_back("allocated");
    else if (has("INFO: reusing   video frame")) events.push_back("reusing");
    else if (has("INFO: freed     video frame")) events.push_back("freed");
    else if (has("INFO: deleted   video frame")) events.push_back("deleted");
    else if (has("ERR:  released  video frame")) events.push_back("ERR released");
    else if (has("INFO: released  video frame")) events.push_back("released");
    else if (has("DoGarbageCollection INFO: ")) {
      int n = 0;
      // The 6 skips "INFO: " so that sscanf starts at the number. The number counts pooled frames
      // plus reusable frames still in use.
      std::sscanf(t.c_str() + t.find("INFO: ") + 6, "%d", &n);
      events.push_back("gc " + std::to_string(n));
    } else if (has("DoGarbageCollection WARNING: ")) {
      int a = 0, b = 0;
      // The 10 skips "frames to ". Text that continues with "5. 6" gives a = 5, the limit, and b =
      // 6, the count that remains, and so the token "gc warning 5 6".
      std::sscanf(t.c_str() + t.find("frames to ") + 10, "%d. %d", &a, &b);
      events.push_back("gc warning " + std::to_string(a) + " " + std::to_string(b));
    } else if (has("alpha channel not allocated")) events.push_back("no alpha");
    else if (has("loss of data in cast")) events.push_back("loss of data");
    else events.push_back("unknown: " + t);
  }
  return events;
}

using Events_t = std::vector<std::string>;

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
    m_alloc = CreateVideoAllocator(TEXT("QZV Reader Allocator"));
    ASSERT_NE(m_alloc, nullptr);
  }
  // Expecting 0 catches a test that leaves an extra reference on the allocator. A test that
  // releases the allocator itself must set m_alloc to null, or it would be released twice.
  void TearDown() override {
    if (m_alloc) {
      EXPECT_EQ(m_alloc->Release(), 0u);
    }
  }
  // The slot starts as null because the allocator releases whatever it finds there. A failed call
  // is recorded by EXPECT and the test carries on, since ASSERT macros cannot be used in a
  // function that returns a value.
  IQZVideoFrame* Alloc(const VideoFrameFormat& f, ULONG flags) {
    IQZVideoFrame* frame = nullptr;
    EXPECT_EQ(m_alloc->AllocVideoFrame(&frame, &f, flags, __FILE__, __LINE__), S_OK);
    return frame;
  }
  // Hands out n reusable frames and releases them all: the pool then holds n frames.
  std::vector<BITMAPINFOHEADER*> FillPool(const VideoFrameFormat& f, int n) {
    std::vector<IQZVideoFrame*> frames;
    std::vector<BITMAPINFOHEADER*> headers;
    // The n frames must be out together before the first release. Releasing inside this loop would
    // let the next Alloc take the same frame back, and the pool would end up with one frame
    // instead of n.
    for (int i = 0; i < n; ++i) frames.push_back(Alloc(f, QZ_ALLOC_REUSABLE));
    for (auto* p : frames) {
      // Read before the release, which may end the wrapper. The returned headers are in pooling
      // order, oldest first, and serve only as addresses to compare, because trimming may delete
      // the images behind them.
      headers.push_back(p->GetHeader());
      p->Release();
    }
    return headers;
  }
  CQZVideoAllocator* m_alloc = nullptr;
};

const VideoFrameFormat kYuy2 = Format(QZV_COLOR_YUY2, 720, 576);

TEST_F(Allocator, InterfaceAndArgumentErrors) {
  // A non-null start value proves that a failed QueryInterface writes null to the output.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_alloc->QueryInterface(IID_IQZVideoFrame, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m_alloc->QueryInterface(IID_IQZVideoAllocator, nullptr), E_POINTER);
  for (const IID* iid : {&IID_IQZVideoAllocator, &IID_IUnknown}) {
    ASSERT_EQ(m_alloc->QueryInterface(*iid, &p), S_OK);
    EXPECT_EQ(p, static_cast<IQZVideoAllocator*>(m_alloc));
    // Gives back the reference QueryInterface added; the 1 that remains is the fixture's own.
    EXPECT_EQ(m_alloc->Release(), 1u);
  }

  LogCapture capture;
  IQZVideoFrame* frame = reinterpret_cast<IQZVideoFrame*>(0x1);  // never touched on these paths
  struct Case {
    const char* reason;
    // True selects AllocVideoFrameSized, called slot 4 in the row names, which reports null
    // arguments as E_INVALIDARG. False selects AllocVideoFrame, slot 3, which reports them as
    // E_POINTER.
    bool sized;
    bool nullFrame;
    bool nullFormat;
    VideoFrameFormat f;
    ULONG size;
    // A missing GUID, width or height is E_INVALIDARG, while a well-formed request for which no
    // usable image size results is E_FAIL.
    HRESULT hr;
  } cases[] = {
      {"slot 3 null frame slot", false, true, false, kYuy2, 0, E_POINTER},
      {"slot 3 null format", false, false, true, kYuy2, 0, E_POINTER},
      {"slot 4 null frame slot", true, true, false, kYuy2, 100, E_INVALIDARG},
      {"slot 4 null format", true, false, true, kYuy2, 100, E_INVALIDARG},
      {"GUID_NULL", false, false, false, Format(GUID_NULL, 720, 576), 0, E_INVALIDARG},
      {"effective width -1", false, false, false, Format(QZV_COLOR_YUY2, 720, 576, -1), 0, E_INVALIDARG},
      {"height 0", true, false, false, Format(QZV_COLOR_YUY2, 720, 0), 100, E_INVALIDARG},
      {"GUID not in the colour-format table", false, false, false,
       Format(QzGuid("12345678-0000-0010-8000-00AA00389B71"), 720, 576), 0, E_FAIL},
      {"compressed frames need an explicit size", false, false, false, Format(QZV_COLOR_COMPRESSED, 720, 576), 0,
       E_FAIL},
      {"explicit size 0", true, false, false, kYuy2, 0, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    IQZVideoFrame** slot = c.nullFrame ? nullptr : &frame;
    const VideoFrameFormat* format = c.nullFormat ? nullptr : &c.f;
    const HRESULT hr = c.sized ? m_alloc->AllocVideoFrameSized(slot, format, c.size, 0, __FILE__, __LINE__, 18)
                               : m_alloc->AllocVideoFrame(slot, format, 0, __FILE__, __LINE__);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(frame, reinterpret_cast<IQZVideoFrame*>(0x1)) << "slot left as it was";
  }
  EXPECT_EQ(Events(capture), Events_t{}) << "nothing logged, no garbage collection with an empty pool";
}

TEST_F(Allocator, NewFrameAndItsDeletionLogExactLines) {
  LogCapture capture;
  const LONGLONG total0 = CQZVideoAllocator::GetTotalBytes(), alloc0 = CQZVideoAllocator::GetAllocatedBytes();
  const VideoFrameFormat f = Format(QZV_COLOR_YUY2, 16, 4);
  IQZVideoFrame* frame = Alloc(f, 0);
  ASSERT_NE(frame, nullptr);
  const ULONG size = frame->GetSize();
  // The size includes the 40-byte BITMAPINFOHEADER. YUY2 takes 2 bytes per pixel, so the image
  // adds 16 * 4 * 2 = 128.
  EXPECT_EQ(size, 40u + 128);
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0 + size);
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0 + size);
  // The log prints eight hex digits, so only the low 32 bits of the address are compared. The
  // address is that of the inner frame object, not of the wrapper the caller holds.
  const auto addr = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(FindVideoFrameObject(frame)));
  EXPECT_EQ(m_alloc->GetNumInUse(), 1);
  frame->Release();
  EXPECT_EQ(m_alloc->GetNumInUse(), 0);
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0);
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u) << capture.Dump();
  char buf[256];
  // Compares only the start and the end of a line, leaving the text between them, where the
  // allocator is identified, open. The size test comes first because the unsigned subtraction
  // after it would wrap on a line shorter than rest.
  auto expectLine = [&](std::size_t i, const std::string& prefix, const std::string& rest) {
    const std::string t = Narrow(lines[i].text);
    EXPECT_EQ(t.rfind(prefix, 0), 0u) << t;
    EXPECT_TRUE(t.size() > rest.size() && t.compare(t.size() - rest.size(), rest.size(), rest) == 0) << t;
    EXPECT_EQ(lines[i].flags, 0x0Cu) << "flags 0x11 reach the host as 0x0C";
  };
  std::snprintf(buf, sizeof buf, ") AllocVideoFrame INFO: allocated video frame 0x%08X(%8u) - total = %8d, allocated = %8d\n",
                addr, static_cast<unsigned>(size), static_cast<int>(total0 + size), static_cast<int>(alloc0 + size));
  expectLine(0, "QZVideoAllocator(", buf);
  std::snprintf(buf, sizeof buf, ") AllocVideoFrame INFO: deleted   video frame 0x%08X(%8u) - ", addr, static_cast<unsigned>(size));
  expectLine(1, "QZVideoAllocator(", buf);
  // The totals are logged after the deletion has been counted, so they equal the starting values,
  // whereas the "allocated" line already includes the new frame.
  std::snprintf(buf, sizeof buf, "total = %8d, allocated = %8d\n", static_cast<int>(total0), static_cast<int>(alloc0));
  EXPECT_EQ(Narrow(lines[2].text), buf);
  EXPECT_EQ(lines[2].flags, 0x0Cu);
}

TEST_F(Allocator, ReuseMatchesGeometrySizeAndAlpha) {
  // Slot 3 for 720 x 576 YUY2 asks for 829440 bytes; a pooled frame of the same geometry with
  // a larger image matches.
  IQZVideoFrame* big = nullptr;
  ASSERT_EQ(m_alloc->AllocVideoFrameSized(&big, &kYuy2, 900000, QZ_ALLOC_REUSABLE, __FILE__, __LINE__, 18), S_OK);
  BITMAPINFOHEADER* bigHeader = big->GetHeader();
  big->Release();
  IQZVideoFrame* again = Alloc(kYuy2, 0);
  EXPECT_EQ(again->GetHeader(), bigHeader);
  again->Release();  // not reusable this time: deleted
  EXPECT_EQ(m_alloc->GetNumReusable(), 0);

  struct Case {
    const char* name;
    // A match needs the same GUID, height and effective width, and alpha on both sides or on
    // neither. A 768-wide frame serves a 720-wide request with buffer width 768, but a plain
    // 720-wide frame does not. The kind of alpha flag is irrelevant: a frame pooled with
    // QZ_ALLOC_ALPHA_CLEAR serves QZ_ALLOC_ALPHA.
    VideoFrameFormat pooled;
    ULONG pooledFlags;
    VideoFrameFormat request;
    ULONG requestFlags;
    bool reused;
  } cases[] = {
      {"same format", kYuy2, 0, kYuy2, 0, true},
      {"other colour GUID", kYuy2, 0, Format(QZV_COLOR_YV16, 720, 576), 0, false},
      {"other height", kYuy2, 0, Format(QZV_COLOR_YUY2, 720, 480), 0, false},
      {"other effective width", kYuy2, 0, Format(QZV_COLOR_YUY2, 720, 576, 768), 0, false},
      {"same effective width", Format(QZV_COLOR_YUY2, 768, 576), 0, Format(QZV_COLOR_YUY2, 720, 576, 768), 0, true},
      {"alpha request, pooled frame without alpha", kYuy2, 0, kYuy2, QZ_ALLOC_ALPHA_OPAQUE, false},
      {"plain request, pooled frame with alpha", kYuy2, QZ_ALLOC_ALPHA, kYuy2, 0, false},
      {"alpha request, pooled frame with alpha", kYuy2, QZ_ALLOC_ALPHA_CLEAR, kYuy2, QZ_ALLOC_ALPHA, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own allocator so that its pool holds exactly the one frame under test.
    CQZVideoAllocator* alloc = CreateVideoAllocator(TEXT("reuse case"));
    IQZVideoFrame* first = nullptr;
    ASSERT_EQ(alloc->AllocVideoFrame(&first, &c.pooled, c.pooledFlags | QZ_ALLOC_REUSABLE, __FILE__, __LINE__), S_OK);
    BITMAPINFOHEADER* header = first->GetHeader();
    first->Release();
    ASSERT_EQ(alloc->GetNumReusable(), 1);
    LogCapture capture;
    IQZVideoFrame* second = nullptr;
    ASSERT_EQ(alloc->AllocVideoFrame(&second, &c.request, c.requestFlags, __FILE__, __LINE__), S_OK);
    EXPECT_EQ(second->GetHeader() == header, c.reused);
    // A reuse empties the pool, and no collection is logged. A mismatch leaves the old frame
    // pooled next to the new one in use, so the collection runs and reports 1.
    const Events_t expected = c.reused ? Events_t{"reusing"} : Events_t{"allocated", "gc 1"};
    EXPECT_EQ(Events(capture), expected) << capture.Dump();
    second->Release();
    EXPECT_EQ(alloc->Release(), 0u);
  }
}

TEST_F(Allocator, ReusedFrameGetsTheRequestAndAFreshWrapper) {
  IQZVideoFrame* first = Alloc(kYuy2, QZ_ALLOC_REUSABLE | QZ_ALLOC_ALPHA);
  const GUID someId = QzGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  IQZVideoframeID* id = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IQZVideoframeID, reinterpret_cast<void**>(&id)), S_OK);
  ASSERT_EQ(id->SetID(&someId), S_OK);
  id->Release();
  IQZClientServerExchange2* x = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IQZClientServerExchange2, reinterpret_cast<void**>(&x)), S_OK);
  BYTE record[28] = {1, 2, 3};
  ASSERT_EQ(x->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, 28, record), S_OK);
  x->Release();
  // Neither bit may show up on the next hand-out, whose flags are expected to be exactly 0x100.
  ASSERT_EQ(first->SetFlags(0x4 | 0x200), S_OK);
  const BITMAPINFOHEADER* header = first->GetHeader();
  first->Release();

  VideoFrameFormat request = kYuy2;
  request.ulFlags = 0x7 | 0x100;
  request.ulAspectX = 16;
  request.ulAspectY = 9;
  request.rcValid = RECT{1, 2, 3, 4};
  const std::uint64_t blocksBefore = GetDibAllocationCount();
  IQZVideoFrame* second = Alloc(request, QZ_ALLOC_ALPHA);
  ASSERT_EQ(second->GetHeader(), header);
  EXPECT_EQ(GetDibAllocationCount(), blocksBefore) << "reuse allocates no image memory";
  EXPECT_EQ(second->GetFlags(), 0x100u) << "the request's flags without 0x1, 0x2 and 0x4";
  EXPECT_DOUBLE_EQ(second->GetAspectRatio(), 16.0 / 9.0);
  EXPECT_EQ(QzFrameValidRect(second).right, 3);
  EXPECT_NE(second->GetAlphaBits(), nullptr);
  ASSERT_EQ(second->QueryInterface(IID_IQZVideoframeID, reinterpret_cast<void**>(&id)), S_OK);
  // Starts with the old ID so that reading GUID_NULL proves GetID wrote a value.
  GUID got = someId;
  ASSERT_EQ(id->GetID(&got), S_OK);
  EXPECT_TRUE(IsEqualGUID(got, GUID_NULL)) << "the ID does not travel to the next hand-out";
  id->Release();
  BYTE out[28];
  EXPECT_EQ(QueryFrameTransferData(second, out), E_UNEXPECTED) << "nor does the transfer record";
  EXPECT_EQ(FindVideoFrameObject(second)->GetMemoryTag(), 18u);
  second->Release();
}

TEST_F(Allocator, ClearingAndAlphaInitialisation) {
  struct Case {
    const char* name;
    ULONG flags;
    // One YUY2 group, in the order Y, U, Y, V, covers two pixels and repeats through the image.
    // Black is luma 16 with both chroma values at the neutral 128.
    BYTE first4[4];
    int alphaByte;  // -1: no alpha image
  } cases[] = {
      {"black", QZ_ALLOC_CLEAR_BLACK, {16, 128, 16, 128}, -1},
      {"magenta", QZ_ALLOC_CLEAR_MAGENTA, {107, 202, 107, 222}, -1},
      {"magenta wins over black", QZ_ALLOC_CLEAR_BLACK | QZ_ALLOC_CLEAR_MAGENTA, {107, 202, 107, 222}, -1},
      {"opaque alpha", QZ_ALLOC_CLEAR_BLACK | QZ_ALLOC_ALPHA_OPAQUE, {16, 128, 16, 128}, 0xFF},
      {"clear alpha", QZ_ALLOC_CLEAR_BLACK | QZ_ALLOC_ALPHA_CLEAR, {16, 128, 16, 128}, 0x00},
      {"0x04 wins over 0x40", QZ_ALLOC_CLEAR_BLACK | QZ_ALLOC_ALPHA_OPAQUE | QZ_ALLOC_ALPHA_CLEAR, {16, 128, 16, 128},
       0xFF},
  };
  const VideoFrameFormat f = Format(QZV_COLOR_YUY2, 8, 3);
  for (int round = 0; round < 2; ++round) {  // new frames, then reused frames dirtied first
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (round ? " (reused)" : " (new)"));
      IQZVideoFrame* frame = Alloc(f, c.flags | (round ? 0 : QZ_ALLOC_REUSABLE));
      const BYTE* bits = static_cast<const BYTE*>(frame->GetBits());
      bool rowsOk = true;
      // 8 x 3 pixels at 2 bytes each make 48 bytes. The results are gathered in one flag so that a
      // wrong image gives one failure, not dozens. The alpha image has one byte per pixel, hence
      // 24 below.
      for (int i = 0; i < 48; ++i) rowsOk = rowsOk && bits[i] == c.first4[i % 4];
      EXPECT_TRUE(rowsOk);
      if (c.alphaByte >= 0) {
        BYTE* alpha = static_cast<BYTE*>(frame->GetAlphaBits());
        ASSERT_NE(alpha, nullptr);
        bool alphaOk = true;
        for (int i = 0; i < 24; ++i) alphaOk = alphaOk && alpha[i] == c.alphaByte;
        EXPECT_TRUE(alphaOk);
        std::memset(alpha, 0x33, 24);
      }
      // 0x33 occurs in none of the expected patterns, so when this memory is handed out again the
      // checks pass only if the allocator has initialised it anew.
      std::memset(frame->GetBits(), 0x33, 48);
      frame->Release();
    }
  }
}

TEST_F(Allocator, CompressedFramesAreNeverCleared) {
  const VideoFrameFormat f = Format(QZV_COLOR_COMPRESSED, 720, 576);
  IQZVideoFrame* frame = nullptr;
  ASSERT_EQ(m_alloc->AllocVideoFrameSized(&frame, &f, 5000, QZ_ALLOC_REUSABLE, __FILE__, __LINE__, 18), S_OK);
  EXPECT_EQ(frame->GetHeader()->biCompression, static_cast<DWORD>(BI_JPEG));
  EXPECT_EQ(frame->GetHeader()->biSizeImage, 5000u);
  std::memset(frame->GetBits(), 0xAB, 5000);
  BITMAPINFOHEADER* header = frame->GetHeader();
  frame->Release();
  frame = nullptr;  // the slot is in/out: what it holds is released
  // The 4000-byte request takes the pooled 5000-byte image because a larger image also matches.
  // Byte 4999 is thus the last byte of the old image and must still hold the 0xAB written above.
  ASSERT_EQ(m_alloc->AllocVideoFrameSized(&frame, &f, 4000, QZ_ALLOC_CLEAR_BLACK, __FILE__, __LINE__, 18), S_OK);
  ASSERT_EQ(frame->GetHeader(), header);
  EXPECT_EQ(static_cast<BYTE*>(frame->GetBits())[4999], 0xAB) << "not cleared despite 0x01";
  frame->Release();
}

TEST_F(Allocator, PoolTrimmedToFiveOldestFirst) {
  for (bool reusableRequest : {true, false}) {
    SCOPED_TRACE(reusableRequest ? "request with 0x08" : "request without 0x08");
    std::vector<BITMAPINFOHEADER*> pooled = FillPool(kYuy2, 7);
    ASSERT_EQ(m_alloc->GetNumReusable(), 7);
    // Begins after FillPool so that the lines from filling the pool stay out of the comparison.
    LogCapture capture;
    IQZVideoFrame* frame = Alloc(kYuy2, reusableRequest ? QZ_ALLOC_REUSABLE : 0);
    EXPECT_EQ(frame->GetHeader(), pooled[0]) << "the frame pooled longest ago is reused";
    if (reusableRequest) {
      EXPECT_EQ(m_alloc->GetNumReusable(), 4) << "4 pooled + 1 reusable in use";
      EXPECT_EQ(Events(capture), (Events_t{"reusing", "deleted", "totals", "deleted", "totals", "gc 5"}));
    } else {
      EXPECT_EQ(m_alloc->GetNumReusable(), 5);
      EXPECT_EQ(Events(capture), (Events_t{"reusing", "deleted", "totals", "gc 5"}));
    }
    // The survivors are the most recently pooled frames, handed out oldest first.
    const std::size_t firstKept = reusableRequest ? 3 : 2;
    std::vector<IQZVideoFrame*> rest;
    for (std::size_t i = firstKept; i < 7; ++i) {
      // Asking without QZ_ALLOC_REUSABLE takes each frame out for good, so the pool is empty after
      // the loop and these frames are deleted on release.
      rest.push_back(Alloc(kYuy2, 0));
      EXPECT_EQ(rest.back()->GetHeader(), pooled[i]) << "pooled frame " << i;
    }
    EXPECT_EQ(m_alloc->GetNumReusable(), 0);
    for (auto* p : rest) p->Release();
    frame->Release();
    // In the first pass the release above puts the reusable frame back into the pool. Taking it
    // out without the reusable flag deletes it, so the next pass starts with an empty pool.
    while (m_alloc->GetNumReusable() > 0) {
      IQZVideoFrame* drain = Alloc(kYuy2, 0);
      drain->Release();
    }
  }
}

TEST_F(Allocator, PoolLimitNotReachable) {
  std::vector<IQZVideoFrame*> inUse;
  for (int i = 0; i < 6; ++i) inUse.push_back(Alloc(kYuy2, QZ_ALLOC_REUSABLE));
  FillPool(Format(QZV_COLOR_YV12, 720, 576), 1);
  LogCapture capture;
  IQZVideoFrame* frame = Alloc(kYuy2, 0);
  // The YV12 frame cannot serve a YUY2 request, so a new frame is made. Six reusable frames in use
  // plus one pooled make 7; deleting the pooled one leaves 6, still above 5, hence the warning.
  // The new frame is not reusable and does not count.
  EXPECT_EQ(Events(capture), (Events_t{"allocated", "deleted", "totals", "gc warning 5 6", "gc 6"})) << capture.Dump();
  EXPECT_EQ(m_alloc->GetNumReusable(), 0);
  frame->Release();
  capture.Clear();
  // Releasing only returns frames to the pool; trimming happens on a request, so all six stay.
  for (auto* p : inUse) p->Release();
  EXPECT_EQ(m_alloc->GetNumReusable(), 6) << "the pool may exceed 5 between requests";
  EXPECT_EQ(Events(capture), Events_t(6, "freed"));
}

TEST_F(Allocator, ReleaseAccountingAndCounters) {
  const LONGLONG total0 = CQZVideoAllocator::GetTotalBytes(), alloc0 = CQZVideoAllocator::GetAllocatedBytes();
  LogCapture capture;
  IQZVideoFrame* plain = Alloc(kYuy2, 0);
  IQZVideoFrame* reusable = Alloc(kYuy2, QZ_ALLOC_REUSABLE);
  const LONGLONG size = plain->GetSize();
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0 + 2 * size);
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0 + 2 * size);
  // Deleting a frame lowers both counters. Pooling one, as further down, lowers only the allocated
  // bytes, because the total also covers frames waiting in the pool.
  plain->Release();
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0 + size);
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0 + size);
  reusable->Release();
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0 + size) << "a pooled frame still exists";
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0);
  EXPECT_EQ(Events(capture), (Events_t{"allocated", "allocated", "deleted", "totals", "freed"}));

  // Someone else still holds the image object when its wrapper goes: "ERR:  released".
  capture.Clear();
  IQZVideoFrame* frame = Alloc(kYuy2, 0);  // reuses the pooled frame
  EXPECT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0 + size);
  CQZVideoFrame* inner = FindVideoFrameObject(frame);
  // The extra reference keeps the image object alive past its wrapper, so the release below cannot
  // delete it and logs the error form instead.
  inner->AddRef();
  frame->Release();
  EXPECT_EQ(Events(capture), (Events_t{"reusing", "ERR released", "totals"}));
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), total0 + size) << "released lines change neither counter";
  inner->Release();
  CQZVideoAllocator::GetTotalBytes();

  // A pooled frame that someone else holds when it leaves the pool: "released".
  IQZVideoFrame* pooled = Alloc(kYuy2, QZ_ALLOC_REUSABLE);
  inner = FindVideoFrameObject(pooled);
  inner->AddRef();
  pooled->Release();
  // Drops the lines from the allocation and the pooling so that only the allocator's destruction
  // is compared.
  capture.Clear();
  m_alloc->Release();
  m_alloc = nullptr;
  EXPECT_EQ(Events(capture), (Events_t{"released", "totals"})) << "destruction empties the pool silently otherwise";
  // The last reference goes after the allocator is gone, so the image object must not depend on
  // it.
  inner->Release();
}

TEST_F(Allocator, FramesOutliveTheirAllocator) {
  LogCapture capture;
  IQZVideoFrame* reusable = Alloc(kYuy2, QZ_ALLOC_REUSABLE);
  IQZVideoFrame* plain = Alloc(kYuy2, 0);
  // Uses another format and leaves one frame in the pool while the two frames above are still
  // held, which covers both states at the moment of destruction.
  FillPool(Format(QZV_COLOR_YV12, 16, 16), 1);
  capture.Clear();
  // Returns 0 although two frames are still out: a frame in use does not hold a counted reference
  // on its allocator.
  ASSERT_EQ(m_alloc->Release(), 0u);
  m_alloc = nullptr;
  EXPECT_EQ(Events(capture), (Events_t{"deleted", "totals"})) << "the pooled frame goes with the allocator";
  capture.Clear();
  // With no pool left to return to, the reusable frame is deleted just like the plain one.
  EXPECT_EQ(reusable->Release(), 0u);
  plain->Release();
  EXPECT_EQ(Events(capture), (Events_t{"deleted", "totals", "deleted", "totals"})) << "deleted, never freed";
}

TEST_F(Allocator, AssignReleasesWhatTheSlotHeld) {
  IQZVideoFrame* slot = Alloc(Format(QZV_COLOR_YUY2, 16, 4), 0);
  IQZVideoFrame* old = slot;
  // Keeps the old frame alive so that its count can be read afterwards. It also stops its address
  // from being given to the new frame, which would make the inequality check below meaningless.
  old->AddRef();
  const VideoFrameFormat f = Format(QZV_COLOR_YUY2, 32, 4);
  ASSERT_EQ(m_alloc->AllocVideoFrame(&slot, &f, 0, __FILE__, __LINE__), S_OK);
  EXPECT_NE(slot, old);
  EXPECT_EQ(old->Release(), 0u) << "the slot's reference was released";
  // AddRef followed by Release is a way to read the count: a result of 1 means that nobody but the
  // slot holds the frame.
  slot->AddRef();
  EXPECT_EQ(slot->Release(), 1u) << "the caller holds the only reference";
  slot->Release();
}

TEST_F(Allocator, AlphaImageThatCannotBeMadeAndOversizedFormats) {
  LogCapture capture;
  // A YUY2 format of 2^16 x 2^16 needs 8 GiB: refused with the loss-of-data line.
  const VideoFrameFormat huge = Format(QZV_COLOR_YUY2, 65536, 65536);
  IQZVideoFrame* frame = nullptr;
  EXPECT_EQ(m_alloc->AllocVideoFrame(&frame, &huge, QZ_ALLOC_CLEAR_BLACK, __FILE__, __LINE__), E_FAIL);
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(Events(capture), Events_t{"loss of data"});

  // An 8-bit alpha image of 2^31 - 1 x 3 pixels does not fit 32 bits and is not made; the
  // main images have explicit sizes. Compressed frames are not initialised at all.
  capture.Clear();
  const VideoFrameFormat wide = Format(QZV_COLOR_COMPRESSED, 0x7FFFFFFF, 3);
  // The call succeeds although the alpha image is missing, so a caller that asked for alpha has to
  // check GetAlphaHeader itself.
  ASSERT_EQ(m_alloc->AllocVideoFrameSized(&frame, &wide, 64, QZ_ALLOC_ALPHA, __FILE__, __LINE__, 18), S_OK);
  EXPECT_EQ(frame->GetAlphaHeader(), nullptr);
  frame->Release();
  // The slot is in/out, so leaving the released pointer in it would make the next call release the
  // frame a second time.
  frame = nullptr;
  const VideoFrameFormat wideRgb = Format(QZV_COLOR_RGB24, 0x7FFFFFFF, 3);
  ASSERT_EQ(m_alloc->AllocVideoFrameSized(&frame, &wideRgb, 64, QZ_ALLOC_ALPHA_OPAQUE | QZ_ALLOC_CLEAR_BLACK,
                                          __FILE__, __LINE__, 18),
            S_OK);
  EXPECT_EQ(frame->GetAlphaHeader(), nullptr) << "handed out without alpha";
  // The compressed frame contributes only "allocated" and its deletion, with no alpha message. The
  // RGB24 frame reports the missing alpha both before and after its "allocated" line.
  EXPECT_EQ(Events(capture), (Events_t{"allocated", "deleted", "totals", "no alpha", "allocated", "no alpha"}))
      << capture.Dump();
  frame->Release();
}

// Hosts drop frames on any thread: a wrapper released while its allocator is being destroyed on
// another thread must neither touch the dead allocator nor lose or double-count a frame.
TEST(AllocatorThreads, WrappersReleasedWhileTheAllocatorGoes) {
  const LONGLONG total0 = CQZVideoAllocator::GetTotalBytes(), alloc0 = CQZVideoAllocator::GetAllocatedBytes();
  const VideoFrameFormat f = Format(QZV_COLOR_YUY2, 64, 8);
  // Which thread gets ahead depends on timing, so the race is repeated to meet different
  // interleavings.
  for (int round = 0; round < 200; ++round) {
    CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("threads"));
    ASSERT_NE(allocator, nullptr);
    std::vector<IQZVideoFrame*> frames(8, nullptr);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Odd slots are reusable and even ones are not, so both the pooling and the deleting path
      // run against the destruction.
      ASSERT_EQ(allocator->AllocVideoFrame(&frames[i], &f, i % 2 ? QZ_ALLOC_REUSABLE : 0, __FILE__, __LINE__), S_OK);
    }
    std::thread releaser([&frames] {
      for (IQZVideoFrame* frame : frames) frame->Release();
    });
    // A reusable frame released before the pool is emptied goes with the allocator; one released
    // later is deleted directly. Either way the counters must come back to their starting values.
    allocator->Release();
    // Must come before the checks: the counters are final only once both sides are done, and an
    // ASSERT that returned with the thread still joinable would terminate the program. The thread
    // also uses frames by reference.
    releaser.join();
    ASSERT_EQ(CQZVideoAllocator::GetTotalBytes(), total0) << "round " << round;
    ASSERT_EQ(CQZVideoAllocator::GetAllocatedBytes(), alloc0) << "round " << round;
  }
}

TEST(AllocatorRegistry, RegistersAndUnregisters) {
  // The count is static and may already include other allocators, so the checks are relative to
  // this value.
  const LONG before = CQZVideoAllocator::GetRegisteredCount();
  CQZVideoAllocator* a = CreateVideoAllocator(TEXT("DeFaUlT"));
  // A null name is accepted, and the allocator is registered like a named one.
  CQZVideoAllocator* b = CreateVideoAllocator(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CQZVideoAllocator::GetRegisteredCount(), before + 2);
  a->Release();
  EXPECT_EQ(CQZVideoAllocator::GetRegisteredCount(), before + 1);
  b->Release();
  EXPECT_EQ(CQZVideoAllocator::GetRegisteredCount(), before);
}

}  // namespace
