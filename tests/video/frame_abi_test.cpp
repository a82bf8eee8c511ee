// Frames called as the host calls them. In the Windows build the probe is compiled for the MSVC
// ABI (the host's), so this checks that slots 9 to 15 agree with an MSVC-built caller, the two
// structure-returning ones above all; elsewhere the probe runs through the platform's own ABI.
#include <gtest/gtest.h>

#include "msvc_probe/frame_abi_probe.h"
#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

namespace {

ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(FrameAbi, HostCallerSeesSizeRectAndTheSlotsAfterThem) {
  VideoFrameFormat format;
  BuildVideoFrameFormat(format, QZV_COLOR_YUY2, SIZE{720, 576}, -1.0, 768);
  const ULONG imageSize = static_cast<ULONG>(FormatImageSize(format));

  CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("abi test"));
  IQZVideoFrame* wrapper = nullptr;
  ASSERT_EQ(allocator->AllocVideoFrame(&wrapper, &format, 0, __FILE__, __LINE__), S_OK);
  allocator->Release();
  IQZVideoFrame* own = CQZVideoFrame::Create(format, imageSize, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(own, nullptr);

  struct Case {
    const char* name;
    IQZVideoFrame* frame;
  } cases[] = {{"CQZVideoFrame", own}, {"allocator's CAllocatedVideoFrame", wrapper}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IQZVideoFrame* frame = c.frame;
    ASSERT_EQ(frame->SetFlags(0x100), S_OK);

    const FrameAbiProbeRect wanted{8, 4, 800, 100};  // cut to the frame by SetValidRect
    FrameAbiProbeResult seen{};
    const int ran = QzFrameAbiProbe(frame, &wanted, 0x140, &seen);
    EXPECT_EQ(seen.cx, 720);
    EXPECT_EQ(seen.cy, 576);
    EXPECT_EQ(seen.valid.left, 0);
    EXPECT_EQ(seen.valid.top, 0);
    EXPECT_EQ(seen.valid.right, 720);
    EXPECT_EQ(seen.valid.bottom, 576);
    ASSERT_EQ(ran, 0) << "GetValidRect wrote over the frame object";
    EXPECT_DOUBLE_EQ(seen.aspectRatio, 720.0 / 576.0);
    EXPECT_EQ(seen.bufferWidth, 768);
    EXPECT_EQ(seen.flags, 0x100u);
    EXPECT_EQ(seen.setValidRectResult, S_OK);
    EXPECT_EQ(seen.setFlagsResult, S_OK);
    EXPECT_EQ(seen.validAfter.left, 8);
    EXPECT_EQ(seen.validAfter.top, 4);
    EXPECT_EQ(seen.validAfter.right, 720);
    EXPECT_EQ(seen.validAfter.bottom, 100);
    EXPECT_EQ(seen.flagsAfter, 0x140u);
    EXPECT_EQ(seen.refsAfterAddRef, 2u);

    // The object is whole, and what the host set is what our own callers read.
    EXPECT_EQ(RefCount(frame), 1u);
    const SIZE size = QzFrameDimensions(frame);
    EXPECT_EQ(size.cx, 720);
    EXPECT_EQ(size.cy, 576);
    const RECT valid = QzFrameValidRect(frame), expected{8, 4, 720, 100};
    EXPECT_TRUE(EqualRect(&valid, &expected));
    EXPECT_EQ(frame->GetFlags(), 0x140u);
    ASSERT_NE(frame->GetHeader(), nullptr);
    EXPECT_EQ(frame->GetHeader()->biWidth, 768);
    IQZVideoframeID* id = nullptr;
    ASSERT_EQ(frame->QueryInterface(IID_IQZVideoframeID, reinterpret_cast<void**>(&id)), S_OK);
    id->Release();
  }
  EXPECT_EQ(own->Release(), 0u);
  wrapper->Release();
}

}  // namespace
