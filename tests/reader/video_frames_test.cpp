// Frame requests through the host's GetVideoFrame with the fake decoder: time to frame, the
// one-frame cache and the frame buffer, the data mask, fields, YV12 to YUY2, the colour-format
// negotiation, the extension record and every way a frame read can fail.
#include "video_test_support.h"

#include "video/PixelOps.h"
#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

namespace videotest {
namespace {

using FramesTest = VideoReaderTest;
using qzvtest::CaptureSpec;

const BYTE* Bits(const BITMAPINFOHEADER* h) { return GetDibBits(h); }

// First byte of display line `line` (top line 0) of an RGB or packed frame.
BYTE LineByte(const BITMAPINFOHEADER* h, LONG line) {
  // The signed stride leads from the top display line downwards whichever way the rows lie in
  // memory, so one expression serves bottom-up and top-down frames.
  const BYTE* top = GetFirstDisplayRow(h, static_cast<const void*>(Bits(h)));
  return top[CalcSignedStride(h) * line];
}

// At 25 fps a frame lasts 40 ms, so the six times fall on frames 0, 0, 1, 1, 2 and 4. The two
// repeats must come right after their first request, because the cache holds a single frame; that
// leaves four decodes, and three of them have an earlier frame to reuse.
TEST_F(FramesTest, FramesComeByTimeAndARepeatIsServedFromTheCacheWithoutReading) {
  MakeReader();
  ASSERT_EQ(Open(FrameCapture(5)), S_OK);
  const struct {
    LONGLONG ms;
    BYTE value;  // 10 + frame index
  } cases[] = {{0, 10}, {39, 10}, {40, 11}, {79, 11}, {80, 12}, {160, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const BITMAPINFOHEADER* h = Frame(c.ms);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->biCompression, QZ_CODE_RGB) << "RGB without the non-RGB host feature";
    EXPECT_EQ(h->biWidth, 16);
    EXPECT_EQ(h->biHeight, 8);
    EXPECT_EQ(Bits(h)[0], c.value);
    // After a repeat this still looks at the decode that filled the cache, since a cached request
    // adds no call.
    EXPECT_EQ(decoder.calls.back().codeIn, kRGB);
  }
  EXPECT_EQ(decoder.calls.size(), 4u) << "39 and 79 ms are served from the cache";
  EXPECT_EQ(decoder.reusedFrames, 3) << "every decode after the first gets the last frame back to reuse";

  IQZVideoFrame* delivered = reader->State().m_pDeliveredFrame.Get();
  const std::size_t decodes = decoder.calls.size();
  // Clears the reads of the requests above, so that the count below belongs to the next request
  // alone.
  QzResetFileCallCounts();
  // 175 ms lies in frame 4 (160 to 199 ms), the frame delivered for 160 ms, though the time itself
  // has not been asked for before.
  const BITMAPINFOHEADER* again = Frame(175);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(reader->State().m_pDeliveredFrame.Get(), delivered) << "the same frame object";
  EXPECT_EQ(decoder.calls.size(), decodes) << "no decode";
  EXPECT_EQ(QzGetFileCallCounts().reads, 0u) << "no read";
  EXPECT_EQ(reader->Exit(), S_OK);
}

// Rows with an override of -1.0 run at the file's own 25 fps. The end time would divide out to one
// index too many (200 / 40 = 5) and is taken back to 4. With 50 fps a frame lasts 20 ms, so 40 ms
// is frame 2 and the end moves to 100 ms. No other time is pulled into range: 240 ms gives 6 and
// -40 ms gives -1.
TEST_F(FramesTest, TimeMapsToFrameIndexAndTheEndTimeGivesTheLastFrame) {
  const struct {
    const char* name;
    ULONG headerFlags;
    double override;
    LONGLONG ms;
    LONGLONG index;
  } cases[] = {
      {"start", 0, -1.0, 0, 0},
      {"just before frame 1", 0, -1.0, 39, 0},
      {"frame 1", 0, -1.0, 40, 1},
      {"end time of 5 frames at 25 fps is the last frame", 0, -1.0, 200, 4},
      {"past the end is not clamped", 0, -1.0, 240, 6},
      {"negative time", 0, -1.0, -40, -1},
      {"override 50 fps", 0, 50.0, 40, 2},
      {"end time at the override rate", 0, 50.0, 100, 4},
      {"single picture maps every time to 0", QZV_FLAG_SINGLE_PICTURE, -1.0, 160, 0},
      {"an index beyond int64 saturates", 0, 1000.0, 0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    // The override is set before the file is opened and has to survive the opening. Each row makes
    // its reader anew, so one row's rate does not reach the next.
    ASSERT_EQ(reader->Set(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, sizeof c.override, &c.override),
              S_OK);
    CaptureSpec spec = FrameCapture(5);
    spec.header.ulFlags |= c.headerFlags;
    ASSERT_EQ(Open(spec), S_OK);
    // The mapping is asked directly instead of through a frame request, which would fail for
    // indexes outside the file such as -1 or 6. In the last row a frame lasts 1 ms, and the time,
    // as a double, rounds up to 2^63, one more than an int64 can hold.
    EXPECT_EQ(reader->Frames().MsToFrame(c.ms), c.index);
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

// Five frames of 40 ms end at 200 ms, which still delivers frame 4 with the value 10 + 4. One
// frame further, 240 ms maps to index 6, which the file does not have, and the request fails
// instead of falling back to the last frame.
TEST_F(FramesTest, EndTimeDeliversTheLastFrameAndBeyondItTheRequestFails) {
  MakeReader();
  ASSERT_EQ(Open(FrameCapture(5)), S_OK);
  LONGLONG end = 0;
  ASSERT_EQ(reader->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &end), S_OK);
  ASSERT_EQ(end, 200);
  const BITMAPINFOHEADER* last = Frame(end);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Bits(last)[0], 14);

  qzvtest::LogCapture log;
  // Starts as success, so the E_FAIL checked below must have been written by the request.
  HRESULT hr = S_OK;
  EXPECT_EQ(Frame(end + 40, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(Has(log.Texts(), TEXT("reader/qzvreader(")));
  EXPECT_TRUE(Has(log.Texts(), TEXT(" CQZVideoStream::ReadVideoFrame:  ERROR can't find valid frame\n"))) << log.Dump();
  EXPECT_TRUE(Has(log.Texts(), TEXT("CQZVVideoStream::GetVideoFrame - getting video frame   6 (MS =   240)\n")))
      << log.Dump();
  EXPECT_EQ(reader->Exit(), S_OK);
}

// The order of the checks shows in the results: with no file open, a null argument gives E_POINTER
// and not QZV_E_NOT_OPEN, so the pointers are looked at before the state. The bad time format is
// tried with a file open, where the state cannot be the cause.
TEST_F(FramesTest, RequestArgumentsAndStateAreCheckedFirst) {
  MakeReader();
  LONGLONG ms = 0;
  // Any non-null value will do, as the pointer is not followed; it makes the null after the failed
  // request evidence that the request cleared it.
  const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(&ms);
  EXPECT_EQ(reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(reader->GetVideoFrame(QZV_TIME_FORMAT_MS, nullptr, nullptr, &header, nullptr, 0), E_POINTER);
  EXPECT_EQ(reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0), QZV_E_NOT_OPEN)
      << "no file";
  EXPECT_EQ(header, nullptr) << "a failed request hands out no header";
  ASSERT_EQ(Open(FrameCapture(2)), S_OK);
  EXPECT_EQ(reader->GetVideoFrame(1, &ms, nullptr, &header, nullptr, 0), QZV_E_TIME_FORMAT);
  EXPECT_EQ(reader->Exit(), S_OK);
  EXPECT_EQ(reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0), QZV_E_NOT_OPEN)
      << "after Exit";
  EXPECT_EQ(decoder.calls.size(), 0u);
}

// The payload is unmasked in the frame buffer, and a second request for the same frame finds it
// there already plain. Unmasking it again would spoil it, so the bytes handed to the decoder are
// compared on each decode, not just the pictures that come out.
TEST_F(FramesTest, MaskedFramesAreUnmaskedOnceWhenTheFrameBufferIsReused) {
  MakeReader(/*nonRgb=*/true);
  CaptureSpec spec = FrameCapture(2);
  spec.mask = 0x1234ABCDu;
  ASSERT_EQ(Open(spec), S_OK);
  // The plain payload as it was before the mask, for comparison with what the decoder is given.
  const Bytes original = spec.frames[0].picture;

  const BITMAPINFOHEADER* rgb = Frame(0);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->biCompression, QZ_CODE_RGB);
  // Another format for the same frame: the cache misses, the frame buffer still holds frame 0.
  ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  const BITMAPINFOHEADER* yv12 = Frame(0);
  ASSERT_NE(yv12, nullptr);
  EXPECT_EQ(yv12->biCompression, QZ_CODE_YV12);
  EXPECT_EQ(Bits(yv12)[0], 10);

  // One decode is the RGB request. The other comes with the change to YV12, either when the raw
  // format is learned from frame 0 or when the frame is delivered. With fewer than two, the buffer
  // would not have been used twice and the loop below would show nothing.
  ASSERT_GE(decoder.calls.size(), 2u);
  for (std::size_t i = 0; i < decoder.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoder.calls[i].data, original) << "every decode sees the unmasked payload";
  }
  EXPECT_EQ(reader->Exit(), S_OK);
}

// Frame 0 has field A of value 10 and field B of value 11, frame 1 has 12 and 13, so one byte per
// line tells which field a line came from. Mode 0x200 puts A on the even lines, 0x400 puts B
// there, and 0x8000 writes both to the even lines. A mode in the init flags goes before the order
// stored in the file.
TEST_F(FramesTest, FieldsAreWovenByTheFieldOrder) {
  const struct {
    const char* name;
    std::uint32_t headerFlags;
    LONG initFlags;
    BYTE top;    // field A is 10, field B 11
    BYTE other;  // the odd lines
    LONG mode;
  } cases[] = {
      {"first field order: A on the even lines", qzvtest::kFlagFirstField, 0, 10, 11, 0x200},
      {"second field order: B on the even lines", qzvtest::kFlagSecondField, 0, 11, 10, 0x400},
      {"both flags: the first wins", qzvtest::kFlagFirstField | qzvtest::kFlagSecondField, 0, 10, 11, 0x200},
      {"init flags override the file's order", qzvtest::kFlagFirstField, 0x400, 11, 10, 0x400},
      // Both fields on the even lines, B last: the odd lines are no field's and are black, not
      // what the pooled frame held.
      {"init flag 0x8000: both fields on the even lines", qzvtest::kFlagFirstField, 0x8000, 11, 0, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    CaptureSpec spec = FieldCapture(2);
    spec.fillHeaderCounts = true;
    spec.fieldCoded = false;
    // Assigned, not or-ed in, so the field order in the header is the row's alone.
    spec.header.ulFlags = c.headerFlags;
    ASSERT_EQ(Open(spec, c.initFlags), S_OK);
    // Drops the calls recorded so far, so that entries 0 and 1 below are the two field decodes of
    // the first frame.
    decoder.calls.clear();
    EXPECT_EQ(reader->Headers().FieldMode(), c.mode);
    const BITMAPINFOHEADER* h = Frame(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->biWidth, 16);
    EXPECT_EQ(h->biHeight, 8) << "a full frame of the header's size";
    for (LONG line = 0; line < 8; ++line) {
      EXPECT_EQ(LineByte(h, line), line % 2 == 0 ? c.top : c.other) << "line " << line;
    }
    ASSERT_EQ(decoder.calls.size(), 2u) << "one decode per field";
    // Field A is decoded before field B in every mode; the field order decides on which lines a
    // field lands, not when it is decoded.
    EXPECT_EQ(decoder.calls[0].data, spec.frames[0].fieldA);
    EXPECT_EQ(decoder.calls[1].data, spec.frames[0].fieldB);
    BYTE record[QZV_FRAME_TRANSFER_DATA_SIZE] = {};
    EXPECT_EQ(QueryFrameTransferData(reader->State().m_pDeliveredFrame.Get(), record), S_OK);
    EXPECT_EQ(record[0], 11) << "the woven frame carries the transfer record of the last field";

    // Frame 1 (fields 12 and 13) into the same frame, scribbled over first: every line is written.
    IQZVideoFrame* fieldFrame = reader->State().m_pFieldFrame.Get();
    // 0xEE is none of the values expected afterwards (12, 13 or 0), so a line the weaving leaves
    // out shows up, black lines included.
    std::memset(fieldFrame->GetBits(), 0xEE, static_cast<std::size_t>(GetDibImageSize(fieldFrame->GetHeader())));
    h = Frame(40);
    ASSERT_NE(h, nullptr);
    // Had the reader made a new frame, the scribbling above would prove nothing about unwritten
    // lines.
    EXPECT_EQ(reader->State().m_pFieldFrame.Get(), fieldFrame) << "the field frame is reused";
    for (LONG line = 0; line < 8; ++line) {
      // Both field values rise by 2 from frame 0 to frame 1, but a black line stays 0. With mode
      // 0x8000 the even lines go from 11 to 13 and the odd ones remain 0.
      EXPECT_EQ(LineByte(h, line), line % 2 == 0 ? c.top + 2 : (c.other ? c.other + 2 : 0)) << "frame 1, line " << line;
    }
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

// A field is a four-character tag, a 32-bit size and the data, with B directly behind A. The whole
// layout is checked before the first decode. A counts as missing when its tag or size is wrong, or
// when nothing is left behind it for B's header; once that header can be read, a bad tag or size
// in it is reported as field B.
TEST_F(FramesTest, MalformedFieldPayloadsFailWithTheMissingField) {
  // The size written into the field header and the number of bytes that follow are separate
  // arguments, so a header can claim more or less than is there. For example, A claiming 30 bytes
  // ends at offset 38, while two 8-byte headers and A's 20 bytes take only 36.
  auto payload = [](const char* tagA, std::uint32_t sizeA, std::size_t dataA, const char* tagB, std::uint32_t sizeB,
                    std::size_t dataB) {
    qzvtest::QzvFileBuilder b;
    b.Id(tagA).U32(sizeA).Raw(FakePicture(16, 4, 10, dataA));
    if (tagB) b.Id(tagB).U32(sizeB).Raw(FakePicture(16, 4, 11, dataB));
    return b.Take();
  };
  const struct {
    const char* name;
    Bytes payload;
    const WCHAR* line;
  } cases[] = {
      {"no FLDA tag", payload("FLDX", 20, 20, "FLDB", 20, 20), TEXT("field A not found")},
      {"size A of 0", payload("FLDA", 0, 20, "FLDB", 20, 20), TEXT("field A not found")},
      {"size A past the payload", payload("FLDA", 1000, 20, "FLDB", 20, 20), TEXT("field A not found")},
      {"size A leaves no room for the FLDB header", payload("FLDA", 30, 20, "FLDB", 20, 0), TEXT("field A not found")},
      {"FLDB tag missing, although only field A would be needed first", payload("FLDA", 20, 20, "XLDB", 20, 20),
       TEXT("field B not found")},
      {"no field B at all", payload("FLDA", 20, 20, nullptr, 0, 0), TEXT("field A not found")},
      {"size B of 0", payload("FLDA", 20, 20, "FLDB", 0, 20), TEXT("field B not found")},
      {"size B past the payload", payload("FLDA", 20, 20, "FLDB", 21, 20), TEXT("field B not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    CaptureSpec spec = FrameCapture(1);
    // Makes the reader take the single picture for a pair of fields, so the payload built above
    // goes through the field parsing.
    spec.fieldCoded = true;
    spec.frames[0].picture = c.payload;
    // Opening succeeds with each of these payloads; the damage is found when the frame is
    // requested.
    ASSERT_EQ(Open(spec), S_OK);
    decoder.calls.clear();
    qzvtest::LogCapture log;
    HRESULT hr = S_OK;
    EXPECT_EQ(Frame(0, &hr), nullptr);
    EXPECT_EQ(hr, E_FAIL);
    const WideString expected = WideString(TEXT("CQZVideoStream::GetVideoField:  ERROR ")) + c.line + TEXT("\n");
    EXPECT_TRUE(Has(log.Texts(), expected.c_str())) << log.Dump();
    EXPECT_EQ(decoder.calls.size(), 0u) << "both fields are found before anything is decoded";
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

// Two fields make a frame of their own width and twice their height, and the header must agree
// with that before a frame is made. The huge header would ask for 16 x 2^30 pixels, some 48 GiB at
// three bytes a pixel, so the comparison has to come before the memory is reserved.
TEST_F(FramesTest, FieldsThatDoNotFitTheHeadersSizeMakeNoFrame) {
  const struct {
    const char* name;
    std::uint16_t fieldWidth, fieldHeight;
    LONG headerWidth, headerHeight;
    bool woven;
  } cases[] = {
      {"fields of half the height", 16, 4, 16, 8, true},
      {"a header claiming a huge picture: nothing is reserved for it", 16, 4, 16, 1 << 30, false},
      {"fields of another width", 8, 4, 16, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    // FieldCapture takes the height of the full frame, hence twice the field's. The product is an
    // int, which braces or a narrowing warning would object to without the cast.
    CaptureSpec spec = FieldCapture(1, c.fieldWidth, static_cast<std::uint16_t>(2 * c.fieldHeight));
    spec.header.lWidth = c.headerWidth;
    spec.header.lHeight = c.headerHeight;
    ASSERT_EQ(Open(spec), S_OK);
    qzvtest::LogCapture log;
    HRESULT hr = S_OK;
    const BITMAPINFOHEADER* h = Frame(0, &hr);
    if (c.woven) {
      ASSERT_NE(h, nullptr) << log.Dump();
      EXPECT_EQ(h->biHeight, c.headerHeight);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_TRUE(Has(log.Texts(), TEXT("CQZVideoStream::GetVideoField:  ERROR field "))) << log.Dump();
      // A null here tells a refusal before the frame is made from one that comes after it.
      EXPECT_EQ(reader->State().m_pFieldFrame.Get(), nullptr) << "no woven frame was made";
    }
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

TEST_F(FramesTest, Yuy2RequestDecodesYv12AndConvertsIntoANewFrame) {
  MakeReader(/*nonRgb=*/true, /*yuy2=*/true);
  // 5 x 3: chroma planes of 3 x 2 samples, YUY2 rows of 12 bytes (10 padded to 4).
  ASSERT_EQ(Open(FrameCapture(2, 5, 3)), S_OK);
  ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YUY2, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  const BITMAPINFOHEADER* h = Frame(40);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biCompression, QZ_CODE_YUY2);
  EXPECT_EQ(h->biWidth, 5);
  EXPECT_EQ(h->biHeight, 3);
  ASSERT_EQ(CalcDibStride(h), 12u);
  // The decoder is asked for YV12, not YUY2: the conversion is the reader's own step after the
  // decode.
  EXPECT_EQ(decoder.calls.back().codeIn, kYV12);
  EXPECT_EQ(decoder.calls.back().bufferWidth, 0);
  // The host is given the conversion frame itself, not a copy of it.
  EXPECT_EQ(reader->State().m_pDeliveredFrame.Get(), reader->State().m_pConversionFrame.Get());
  // Frame 1 decodes to Y 11 and chroma sample k to V 12 + k, U 112 + k (3 samples a row); every
  // pixel pair is Y0 U Y1 V, each chroma row serving two lines, and the odd width's last pixel is
  // a pair of its own (its Y twice). Asked again after frame 0, it is converted into the same
  // frame, scribbled over first: every byte of each row is written again.
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "converted again into a scribbled frame" : "first conversion");
    if (again) {
      // The format is set before both requests because a request is used up by one frame; without
      // it the next frame would be RGB.
      ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YUY2, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
      // Asking for frame 0 in between pushes frame 1 out of the one-frame cache. Otherwise the
      // next request for 40 ms would be served as it is and the scribbled bytes would remain. The
      // same header coming back shows that h still points to the frame in use.
      ASSERT_EQ(Frame(0), h);
      // 36 bytes are the whole picture, 3 rows of 12 bytes, including the padded end of each row.
      std::memset(const_cast<BYTE*>(Bits(h)), 0xEE, 36);
      ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YUY2, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
      ASSERT_EQ(Frame(40), h);
    }
    for (int row = 0; row < 3; ++row) {
      for (int pair = 0; pair < 3; ++pair) {
        SCOPED_TRACE(::testing::Message() << "row " << row << " pair " << pair);
        const BYTE* p = Bits(h) + row * 12 + pair * 4;
        // Index of the chroma sample, 3 to a chroma row. Rows 0 and 1 share chroma row 0, and row
        // 2 takes chroma row 1: there, pair 1 has k = 1 * 3 + 1 = 4, so U is 116 and V is 16.
        const int k = (row / 2) * 3 + pair;
        EXPECT_EQ(p[0], 11);
        EXPECT_EQ(p[1], 112 + k);
        EXPECT_EQ(p[2], 11);
        EXPECT_EQ(p[3], 12 + k);
      }
    }
  }
  EXPECT_EQ(reader->State().m_guidRequestedColorFormat, QZV_COLOR_RGB24) << "every request negotiates afresh";
  EXPECT_EQ(reader->Exit(), S_OK);
}

// The conversion frame of the last request is written again while only the reader holds it and
// its format fits; a frame someone else still holds, or one of another buffer width, is left as
// it is and a new one made.
TEST_F(FramesTest, Yuy2ConversionReusesItsFrameOnlyWhenNobodyElseHoldsItAndItFits) {
  MakeReader(/*nonRgb=*/true, /*yuy2=*/true);
  ASSERT_EQ(Open(FrameCapture(4, 6, 4)), S_OK);
  // Requests one frame as YUY2. The format is set anew each time because it lasts for one frame,
  // and bit 0x8 goes with a width because the width is ignored without it.
  auto yuy2 = [&](LONGLONG ms, LONG bufferWidth = 0) {
    EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YUY2, bufferWidth, QZV_COLOR_FORMAT_REQUEST | (bufferWidth ? 0x8 : 0)),
              S_OK);
    const BITMAPINFOHEADER* h = Frame(ms);
    EXPECT_NE(h, nullptr);
    return h;
  };
  // Release returns the count that is left, so adding a reference and giving it back reads the
  // number of holders without changing it.
  auto refs = [](IQZVideoFrame* f) {
    f->AddRef();
    return f->Release();
  };
  const BITMAPINFOHEADER* first = yuy2(0);
  ASSERT_NE(first, nullptr);
  // A plain pointer on purpose of the count: a ComPtr would be one more holder and would itself
  // keep the reader from writing the frame again.
  IQZVideoFrame* conversion = reader->State().m_pConversionFrame.Get();
  const LONGLONG bytes = CQZVideoAllocator::GetTotalBytes();

  // Same format and no outside holder, so frame 1 is converted into the frame that held frame 0.
  // The header the host got first now describes the new picture.
  const BITMAPINFOHEADER* second = yuy2(40);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reader->State().m_pConversionFrame.Get(), conversion) << "the same frame, written again";
  EXPECT_EQ(second, first);
  EXPECT_EQ(Bits(second)[0], 11) << "frame 1's picture";
  EXPECT_EQ(CQZVideoAllocator::GetTotalBytes(), bytes) << "no frame made";
  EXPECT_EQ(refs(conversion), 3u) << "the conversion slot, the delivered frame and the cache, as before";

  ComPtr<IQZVideoFrame> held(conversion);  // kept beyond the next request by someone else
  // The extra reference makes the reader leave the old frame, with frame 1's value 11, and put
  // frame 2 into another one. Afterwards the holder here is the last one, as the reader's own
  // references have moved to the new frame.
  const BITMAPINFOHEADER* third = yuy2(80);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(reader->State().m_pConversionFrame.Get(), conversion);
  EXPECT_EQ(Bits(third)[0], 12);
  EXPECT_EQ(Bits(held->GetHeader())[0], 11) << "a held frame is never overwritten";
  EXPECT_EQ(refs(held.Get()), 1u) << "the reader let go of it";
  held.Reset();

  // Nobody outside holds the conversion frame now, so the width alone decides: a buffer of 8
  // pixels does not fit a frame made for 6, and a new one is needed.
  const BITMAPINFOHEADER* wide = yuy2(120, 8);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(reader->State().m_pConversionFrame->GetBufferWidth(), 8) << "made anew for the wider buffer";
  EXPECT_EQ(Bits(wide)[0], 13);
  EXPECT_EQ(reader->Exit(), S_OK);
}

// Setting the format succeeds even though the file is field-coded; the request fails later, when
// the fields are to be woven. Conversion to YUY2 therefore works for frame-coded files only.
TEST_F(FramesTest, Yuy2RequestOnAFieldFileFails) {
  MakeReader(/*nonRgb=*/true, /*yuy2=*/true);
  ASSERT_EQ(Open(FieldCapture(1)), S_OK);
  ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YUY2, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  HRESULT hr = S_OK;
  EXPECT_EQ(Frame(0, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL) << "the woven frame is YUY2, the fields YV12";
  EXPECT_EQ(reader->Exit(), S_OK);
}

// RGB24 is still accepted along with a buffer width of 32, but the delivered frame keeps the
// picture's 16 pixels, so success from SetColorFormat does not mean the width will be used.
TEST_F(FramesTest, WithoutTheNonRgbFeatureEveryRequestIsRgb) {
  MakeReader();
  ASSERT_EQ(Open(FrameCapture(2)), S_OK);
  EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), E_NOTIMPL);
  EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_RGB24, 32, QZV_COLOR_FORMAT_REQUEST | 0x8), S_OK);
  const BITMAPINFOHEADER* h = Frame(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biCompression, QZ_CODE_RGB);
  EXPECT_EQ(h->biWidth, 16) << "the stored buffer width is not used without the feature";
  EXPECT_EQ(decoder.calls.back().codeIn, kRGB);
  EXPECT_EQ(reader->Exit(), S_OK);
}

// Bit 0x1 of the flags stores the request and bit 0x8 makes the width count. A width equal to the
// header's 16 is stored as 0, a smaller one is refused, and -1 passes because, taken as unsigned,
// it is far above 16. Rows that are refused or only test expect RGB24 and width 0, which is what
// the reset before each row leaves.
TEST_F(FramesTest, SetColorFormatAcceptsOnlyWhatCanBeDeliveredAndStoresTheRequest) {
  MakeReader(/*nonRgb=*/true);
  // Whether YV12 can be delivered depends on the file's raw format, so there is no answer before a
  // file is open.
  EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), QZV_E_NOT_OPEN) << "no file";
  ASSERT_EQ(Open(FrameCapture(2)), S_OK);  // 16 pixels wide, raw format YV12
  const struct {
    const char* name;
    const GUID* guid;
    LONG width;
    ULONG flags;
    HRESULT hr;
    const GUID* stored;
    LONG storedWidth;
  } cases[] = {
      {"YV12 requested", &QZV_COLOR_YV12, 0, 0x1, S_OK, &QZV_COLOR_YV12, 0},
      {"RGB24 requested", &QZV_COLOR_RGB24, 0, 0x1, S_OK, &QZV_COLOR_RGB24, 0},
      {"test only: nothing stored", &QZV_COLOR_YV12, 32, 0x8, S_OK, &QZV_COLOR_RGB24, 0},
      {"wider buffer", &QZV_COLOR_YV12, 32, 0x9, S_OK, &QZV_COLOR_YV12, 32},
      {"buffer of the header's width is no buffer width", &QZV_COLOR_YV12, 16, 0x9, S_OK, &QZV_COLOR_YV12, 0},
      {"width without bit 0x8 is ignored", &QZV_COLOR_YV12, 8, 0x1, S_OK, &QZV_COLOR_YV12, 0},
      {"narrower buffer: invalid", &QZV_COLOR_YV12, 8, 0x9, E_INVALIDARG, &QZV_COLOR_RGB24, 0},
      {"negative width compares unsigned: accepted", &QZV_COLOR_YV12, -1, 0x9, S_OK, &QZV_COLOR_YV12, -1},
      {"YV16 is not the raw format", &QZV_COLOR_YV16, 0, 0x1, E_NOTIMPL, &QZV_COLOR_RGB24, 0},
      {"YUY2 needs YV16 without the conversion feature", &QZV_COLOR_YUY2, 0, 0x1, E_NOTIMPL, &QZV_COLOR_RGB24, 0},
      {"RGB8 is not the raw format", &QZV_COLOR_RGB8, 0, 0x1, E_NOTIMPL, &QZV_COLOR_RGB24, 0},
      {"NV12 is never offered", &QZV_COLOR_NV12, 0, 0x1, E_NOTIMPL, &QZV_COLOR_RGB24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_RGB24, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);  // reset
    EXPECT_EQ(Colors()->SetColorFormat(c.guid, c.width, c.flags), c.hr);
    EXPECT_EQ(reader->State().m_guidRequestedColorFormat, *c.stored);
    EXPECT_EQ(reader->State().m_lRequestedBufferWidth, c.storedWidth);
  }
  EXPECT_EQ(Colors()->SetColorFormat(nullptr, 0, QZV_COLOR_FORMAT_REQUEST), E_POINTER);

  // A stored wider buffer reaches the decoder and the delivered frame.
  ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 32, 0x9), S_OK);
  const BITMAPINFOHEADER* h = Frame(40);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biCompression, QZ_CODE_YV12);
  // The header reports the width of the buffer, 32, not the 16 pixels of the picture.
  EXPECT_EQ(h->biWidth, 32);
  EXPECT_EQ(decoder.calls.back().codeIn, kYV12);
  EXPECT_EQ(decoder.calls.back().bufferWidth, 32);
  EXPECT_EQ(reader->State().m_lRequestedBufferWidth, 0) << "the request lasts one frame";

  // A negative width passes the unsigned check; the request it makes falls back to RGB.
  ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, -1, 0x9), S_OK);
  h = Frame(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biCompression, QZ_CODE_RGB);
  EXPECT_EQ(h->biWidth, 16);
  EXPECT_EQ(reader->Exit(), S_OK);
}

// A bit count of 0 leaves the count open. RGB passes without the non-RGB feature, RGB8 only if the
// raw format is RGB8 too. YUY2 depends on the conversion feature: without it the raw format must
// be YV16, with it the raw format must be YV12, so switching the feature on turns the YV16 row
// from supported to unsupported.
TEST_F(FramesTest, ColorFormatSupportFollowsFeaturesAndTheRawFormat) {
  const LONG kRGB24 = static_cast<LONG>(QZ_CODE_RGB24), kRGB8 = static_cast<LONG>(QZ_CODE_RGB8);
  const LONG kYV24 = static_cast<LONG>(QZ_CODE_YV24), kYVU9 = static_cast<LONG>(QZ_CODE_YVU9);
  const struct {
    const char* name;
    LONG code, bits;
    bool nonRgb, yuy2;
    LONG raw;
    bool expected;
  } cases[] = {
      {"RGB any bit count", kRGB, 0, false, false, kYV12, true},
      {"RGB24 at 24 bits", kRGB24, 24, false, false, kYV12, true},
      {"RGB at 16 bits", kRGB, 16, true, false, kYV12, false},
      {"RGB8 when the raw format is not RGB8", kRGB8, 0, false, false, kYV12, false},
      {"RGB8 when it is", kRGB8, 0, false, false, kRGB8, true},
      {"RGB at 8 bits means RGB8", kRGB, 8, false, false, kRGB8, true},
      {"YV12 without the non-RGB feature", kYV12, 0, false, false, kYV12, false},
      {"YV12", kYV12, 0, true, false, kYV12, true},
      {"I420 is served as YV12", static_cast<LONG>(QZ_CODE_I420), 0, true, false, kYV12, true},
      {"IYUV is served as YV12", static_cast<LONG>(QZ_CODE_IYUV), 0, true, false, kYV12, true},
      {"YUY2 without conversion needs YV16", kYUY2, 0, true, false, kYV12, false},
      {"YUY2 with conversion from YV12", kYUY2, 0, true, true, kYV12, true},
      {"YUY2 from a YV16 raw format", kYUY2, 0, true, false, kYV16, true},
      {"YUY2 with conversion asks for YV12 only", kYUY2, 0, true, true, kYV16, false},
      {"YUYV like YUY2", static_cast<LONG>(QZ_CODE_YUYV), 0, true, true, kYV12, true},
      {"YV16", kYV16, 0, true, false, kYV16, true},
      {"YV24", kYV24, 0, true, false, kYV24, true},
      {"YVU9", kYVU9, 0, true, false, kYVU9, true},
      {"NV12 never", static_cast<LONG>(QZ_CODE_NV12), 0, true, true, kYV12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is made for the row's features and no file is opened. The raw format must be set
    // by hand before the question, as there is no frame 0 to learn it from.
    MakeReader(c.nonRgb, c.yuy2);
    ReaderTestPeer::State(*reader).SetRawColorFormat(c.raw);  // known: nothing is probed
    EXPECT_EQ(reader->Formats().IsColorFormatSupported(c.code, c.bits), c.expected);
  }
}

// Opening leaves the raw format unknown (-1). The first question about a non-RGB format decodes
// frame 0 in the decoder's own format, and that frame stays cached, so a following request for it
// in the same format costs no second decode.
TEST_F(FramesTest, TheRawFormatIsLearnedFromFrameZeroAndAChangeIsLogged) {
  MakeReader(/*nonRgb=*/true);
  // The fake picks the native format by the picture's value, and 11 is the value of frame 1.
  decoder.nativeByValue[11] = kYV16;  // frame 1 decodes natively to YV16
  ASSERT_EQ(Open(FrameCapture(2)), S_OK);
  EXPECT_EQ(reader->State().m_lRawColorFormat, -1);
  EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  EXPECT_EQ(reader->State().m_lRawColorFormat, kYV12);
  ASSERT_EQ(decoder.calls.size(), 1u);
  EXPECT_EQ(decoder.calls[0].codeIn, -1) << "the probe asks for the decoder's own format";
  EXPECT_EQ(reader->State().m_frameCache.Index(), 0) << "frame 0 stays in the cache";
  ASSERT_NE(Frame(0), nullptr);
  EXPECT_EQ(decoder.calls.size(), 1u) << "served from the cache";

  qzvtest::LogCapture log;
  ComPtr<IQZVideoFrame> frame;
  // Format -1 asks for the decoder's own format. A request for a fixed format would not show that
  // frame 1 is natively YV16.
  EXPECT_EQ(reader->Frames().GetFrameCached(frame, 1, -1, -1, 0), S_OK);
  EXPECT_TRUE(Has(log.Texts(), TEXT("reader/qzvreader(")));
  // The codes are four characters with the lowest byte first: 59 56 31 32 reads YV12, and 36 in
  // place of 32 makes it YV16.
  EXPECT_TRUE(Has(log.Texts(), TEXT("QZV READER WARNING:  video raw color format changed from 0x32315659 to "
                                     "0x36315659!\n")))
      << log.Dump();
  EXPECT_EQ(reader->State().m_lRawColorFormat, kYV16);
  // Gives back the test's own reference before the reader closes.
  frame.Reset();
  EXPECT_EQ(reader->Exit(), S_OK);
}

// The host holds a header pointer without a reference, so the reader cannot tell that the frame is
// still in use. With RGB as both the raw and the delivered format, a probe of frame 0 could fit
// into that very frame, or into the woven one, and overwrite it. Both kinds of file are tried
// because they fill different frames.
TEST_F(FramesTest, LearningTheRawFormatLeavesTheFrameTheHostHoldsAlone) {
  for (bool fields : {false, true}) {
    SCOPED_TRACE(fields ? "field-coded" : "frame-coded");
    MakeReader(/*nonRgb=*/true);
    decoder.native = kRGB;  // RGB is both the raw format and the format delivered
    ASSERT_EQ(Open(fields ? FieldCapture(2) : FrameCapture(2)), S_OK);
    const BITMAPINFOHEADER* held = Frame(40);  // RGB needs no probe
    ASSERT_NE(held, nullptr);
    const BYTE value = LineByte(held, 0);
    EXPECT_EQ(value, fields ? 12 : 11);
    EXPECT_EQ(reader->State().m_lRawColorFormat, -1);

    // Asking about YV12 decodes frame 0 in the decoder's own format, outside any request.
    EXPECT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), E_NOTIMPL);
    EXPECT_EQ(reader->State().m_lRawColorFormat, kRGB);
    // Frame 0 has the value 10 in its top line in both kinds of file, so a probe written into the
    // held frame would show here as 10 instead of 11 or 12.
    EXPECT_EQ(LineByte(held, 0), value) << "the held picture is still frame 1";
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

TEST_F(FramesTest, ExtensionReceivesTheTransferRecord) {
  MakeReader(/*nonRgb=*/true);
  ASSERT_EQ(Open(FrameCapture(1)), S_OK);
  for (LONG request : {QZV_REQUEST_TRANSFER_DATA, LONG{27}}) {
    SCOPED_TRACE(request);
    // Set in each round because the format lasts for one frame; without it the second round would
    // deliver RGB.
    ASSERT_EQ(Colors()->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
    BYTE record[QZV_FRAME_TRANSFER_DATA_SIZE] = {};
    // The status starts as 5, a value the reader does not write on success, so 0 means the request
    // was handled and 5 that it was left alone.
    FrameRequestExtension extension{request, 0, record, 5, 0};
    LONGLONG ms = 0;
    const BITMAPINFOHEADER* header = nullptr;
    ASSERT_EQ(reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, &extension, 0), S_OK);
    LONG chroma = 0;
    // The value sits at a byte offset in a plain byte array, so it is copied out instead of read
    // through a LONG pointer, which could be misaligned.
    std::memcpy(&chroma, record + QZV_FRAME_TRANSFER_CHROMA_OFFSET, sizeof chroma);
    if (request == QZV_REQUEST_TRANSFER_DATA) {
      EXPECT_EQ(extension.lStatus, 0);
      EXPECT_EQ(record[0], 10) << "the delivered frame's record";
      EXPECT_EQ(chroma, 1) << "4:2:0, completed from the colour format";
    } else {
      EXPECT_EQ(extension.lStatus, 5) << "other requests are not acted on";
      EXPECT_EQ(chroma, 0);
    }
  }
  EXPECT_EQ(reader->Exit(), S_OK);
}

// A chunk is a 16-byte header, with an 8-byte ID and an 8-byte size, and then the payload; the
// table entry counts both, here 16 + 33 = 49. A chunk claiming more than its entry was read only
// in part and fails. One claiming less is complete, so it is delivered with a warning.
TEST_F(FramesTest, DamagedFrameChunksFailOrWarnAsTheTableAndTheChunkDisagree) {
  const struct {
    const char* name;
    int patch;  // 0 chunk ID, 1 chunk size + 8, 2 chunk size - 8, 3 chunk size that wraps when 16 is added
    bool delivered;
    const WCHAR* line;
  } cases[] = {
      {"wrong chunk ID", 0, false, TEXT("CQZVideoStream::ReadVideoFrame:  ERROR video frame 1 has not been read correctly\n")},
      {"chunk larger than its table entry", 1, false,
       TEXT("CQZVideoStream::ReadVideoFrame:  ERROR frame table frame size too small for video frame 1 -> only part "
            "of the video frame has been read (vfte.sztSize = 49, sizeof(R64Chunk) + pR64Chunk->rc_ui64Size = 57 ( 16 "
            "+ 41 ) )\n")},
      {"chunk size that wraps", 3, false,
       TEXT("ERROR frame table frame size too small for video frame 1 -> only part of the video frame has been "
            "read (vfte.sztSize = 49, sizeof(R64Chunk) + pR64Chunk->rc_ui64Size = 8 ( 16 + 18446744073709551608 ) )\n")},
      {"chunk smaller than its table entry", 2, true,
       TEXT("CQZVideoStream::ReadVideoFrame:  WARNING riff chunk and frame table have different frame sizes for "
            "video frame 1 (vfte.sztSize = 49, sizeof(R64Chunk) + pR64Chunk->rc_ui64Size = 41 ( 16 + 25 ) )\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    capture = qzvtest::BuildCapture(FrameCapture(3));  // frame 1: 33 payload bytes, entry size 49
    const std::size_t at = static_cast<std::size_t>(capture.video[1].ui64Pos);
    ASSERT_EQ(capture.video[1].sztSize, 49u);
    switch (c.patch) {
      case 0: capture.Patch(at, qzvtest::Ascii("QZJVXX64")); break;
      // 0x29 is 41, the true 33 plus 8, so the chunk claims 16 + 41 = 57 bytes against 49 in the
      // table.
      case 1: capture.Patch(at + 8, qzvtest::AsBytes("\x29\0\0\0\0\0\0\0", 8)); break;
      // 0x19 is 25, the true 33 less 8, so the chunk claims 41 bytes, all of them within the 49
      // that were read.
      case 2: capture.Patch(at + 8, qzvtest::AsBytes("\x19\0\0\0\0\0\0\0", 8)); break;
      // The size is 2^64 - 8, and adding the 16-byte header wraps to 8. Comparing that sum with 49
      // would let the chunk through, so the size has to be checked without relying on the sum.
      default: capture.Patch(at + 8, qzvtest::AsBytes("\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)); break;
    }
    // The table is intact, so opening succeeds in each row and the damage is met when frame 1 is
    // read.
    ASSERT_EQ(OpenCapture(), S_OK);
    qzvtest::LogCapture log;
    HRESULT hr = S_OK;
    const BITMAPINFOHEADER* h = Frame(40, &hr);
    EXPECT_TRUE(Has(log.Texts(), c.line)) << log.Dump();
    if (c.delivered) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Bits(h)[0], 11);
      EXPECT_EQ(decoder.calls.back().data.size(), 25u) << "the chunk's own size is decoded";
    } else {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(h, nullptr);
    }
    // A good frame after a bad one reads normally.
    const BITMAPINFOHEADER* next = Frame(80);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Bits(next)[0], 12);
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

TEST_F(FramesTest, AChunkLargerThanTheHeaderMaximumGrowsTheBufferOnce) {
  MakeReader();
  capture = qzvtest::BuildCapture(FrameCapture(3));  // entries of 48, 49 and 50 bytes
  // A version 1 header, whose largest size (jpgvh_ulMaxVideoFrameSizeV1 20) no check holds
  // against the table: the frames grow the buffer as they come.
  capture.Patch(capture.headerPos + 16 + 4, qzvtest::AsBytes("\x01\0\0\0", 4));
  // 0x14 is 20, smaller than the payloads of 32, 33 and 34 bytes.
  capture.Patch(capture.headerPos + 16 + 24, qzvtest::AsBytes("\x14\0\0\0", 4));
  ASSERT_EQ(OpenCapture(), S_OK);
  // The capacity covers the 16-byte chunk header as well: 20 + 16 = 36.
  EXPECT_EQ(reader->State().m_ui64FrameBufferCapacity, 36u);

  qzvtest::LogCapture log;
  ASSERT_NE(Frame(0), nullptr);
  EXPECT_EQ(Count(log.Texts(), TEXT("CQZVideoStream::GetVideoFrameBuffer:  WARNING video frame size (48) larger than "
                                     "jpgvh_ulMaxVideoFrameSize (36)\n")),
            1)
      << log.Dump();
  // The maximum in the header follows the growth and counts the payload without the chunk header:
  // 48 - 16 = 32.
  EXPECT_EQ(reader->State().m_pVideoHeader.get()->jpgvh_ulMaxVideoFrameSize, 32u);
  EXPECT_EQ(reader->State().m_ui64FrameBufferCapacity, 48u);
  log.Clear();
  // Frame 2 needs 50 bytes and the buffer has 48, so it grows a second time and warns again.
  ASSERT_NE(Frame(80), nullptr);
  EXPECT_TRUE(Has(log.Texts(), TEXT("WARNING video frame size (50) larger than jpgvh_ulMaxVideoFrameSize (48)\n")))
      << log.Dump();
  log.Clear();
  // Both frames are read again, since the cache holds one frame only; their 48 and 49 bytes fit
  // into the 50 reserved by now. The buffer keeps its largest size and does not shrink.
  ASSERT_NE(Frame(0), nullptr);
  ASSERT_NE(Frame(40), nullptr);
  EXPECT_FALSE(Has(log.Texts(), TEXT("GetVideoFrameBuffer"))) << "smaller chunks fit: " << log.Dump();
  EXPECT_EQ(reader->Exit(), S_OK);
}

// The decoder returns a failure and yet leaves a frame in its output slot, so the reader must go
// by the result and not by whether the slot is filled. The cache ends up empty; a frame kept there
// could be handed out by the next request for the same time.
TEST_F(FramesTest, AFailedDecodeDeliversNoFrameWhateverTheDecoderLeftInItsSlot) {
  MakeReader();
  decoder.leaveSlotOnFailure = true;
  CaptureSpec spec = FrameCapture(2);
  spec.frames[1].picture = FakePicture(0, 0, 11);  // the fake cannot decode a picture of no size
  ASSERT_EQ(Open(spec), S_OK);
  // A good frame comes first, so there is an earlier picture that could wrongly be delivered in
  // place of the failed one.
  ASSERT_NE(Frame(0), nullptr);
  HRESULT hr = S_OK;
  EXPECT_EQ(Frame(40, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(reader->State().m_frameCache.Frame().Get(), nullptr);
  EXPECT_EQ(reader->Exit(), S_OK);
}

// Three refusals in the order of the checks: no frame at all, a frame that is not YV12, and a
// proper YV12 frame for which there is no conversion buffer. The formats are passed to
// GetFrameCached directly, which gets the source frames without a request from the host.
TEST_F(FramesTest, ConversionRefusesWhatItCannotConvert) {
  MakeReader(/*nonRgb=*/true);
  ASSERT_EQ(Open(FrameCapture(1)), S_OK);
  ComPtr<IQZVideoFrame> none;
  EXPECT_EQ(reader->Frames().ConvertToYUY2(none), E_POINTER);
  ComPtr<IQZVideoFrame> rgb;
  ASSERT_EQ(reader->Frames().GetFrameCached(rgb, 0, kRGB, kRGB, 0), S_OK);
  EXPECT_EQ(reader->Frames().ConvertToYUY2(rgb), E_INVALIDARG);
  ComPtr<IQZVideoFrame> yv12;
  ASSERT_EQ(reader->Frames().GetFrameCached(yv12, 0, kYV12, kYV12, 0), S_OK);
  qzvtest::LogCapture log;
  EXPECT_EQ(reader->Frames().ConvertToYUY2(yv12), E_OUTOFMEMORY) << "the conversion feature is off";
  EXPECT_TRUE(Has(log.Texts(), TEXT("CQZVideoStream::GetVideoFrame: Error, no buffer for YV12 to YUY2 conversion "
                                     "available\n")))
      << log.Dump();
  none.Reset();
  rgb.Reset();
  yv12.Reset();
  EXPECT_EQ(reader->Exit(), S_OK);
}

TEST_F(FramesTest, APositionLeftStaleByAnotherUserOfTheSharedHandleIsNotTrusted) {
  MakeReader(/*nonRgb=*/false, /*yuy2=*/false, /*fileLock=*/true);
  ASSERT_EQ(Open(FrameCapture(3)), S_OK);
  // Another user of the shared handle moved it: the remembered position is stale.
  CQZVFileInfo* info = reader->State().m_pFileInfo.Get();
  // This read leaves the reader with a remembered position behind frame 0. Frame 1 could be read
  // from there without a seek if nobody else moved the handle.
  ASSERT_NE(Frame(0), nullptr);
  // The handle is moved under the file info's lock, as every user of it must do, so the move
  // cannot fall between another user's seek and read.
  info->Lock();
  ASSERT_GE(FileSeek64(info->fi_hFile, 0, FILE_BEGIN), 0);
  info->Unlock();
  const BITMAPINFOHEADER* h = Frame(40);
  ASSERT_NE(h, nullptr) << "the read seeks where the handle really is";
  EXPECT_EQ(Bits(h)[0], 11);
  EXPECT_EQ(reader->Exit(), S_OK);
}

}  // namespace
}  // namespace videotest
