// qzvdemux: asks upstream for the file's location (a URI query; filesrc answers it), opens the
// capture through the plug-in by that file name, and streams video and audio from its own task
// on the sink pad. Nothing is read from upstream: the plug-in reads the file itself.
//
// Threads: every reader call is made by the streaming task (Capture serialises them besides); a
// seek from the application stops the task under the sink pad's stream lock, moves the positions
// and starts it again. Queries are answered from facts read at open, under the object lock.
#include "qzvdemux.h"

#include <gst/audio/audio.h>
#include <gst/base/gstflowcombiner.h>
#include <gst/video/video.h>

#include <memory>
#include <string>

#include "capture.h"

// Turns a QZV capture into raw video and audio buffers with timestamps, one buffer per pass of the
// sink pad's task function Loop. The first pass finds the file name, opens the capture and adds
// the source pads; later passes send a pending segment, then push whichever stream is due next
// until both are done. DemuxState carries everything between passes: the positions, the end flags
// and the segment that seeks and queries share with the task. A seek rewrites those positions
// while holding the stream lock, so it never overlaps a pass. Reset brings the state back to its
// starting values around the PAUSED state, before the task first runs and after it has stopped.
GST_DEBUG_CATEGORY(qzvdemux_debug);
#define GST_CAT_DEFAULT qzvdemux_debug

namespace {

using qzvgst::Capture;
using qzvgst::Layout;

// What the element holds beyond its GObject fields.
struct DemuxState {
  // Null until Open has succeeded; Loop takes a null here as the order to open the file.
  std::unique_ptr<Capture> capture;
  // Keeps a restarted task from trying the same open again and posting the same error twice; only
  // Reset clears it.
  bool openFailed = false;
  // Holds the strides, plane offsets and buffer size as well as the caps fields, so buffers are
  // allocated and mapped from the same description that downstream was given.
  GstVideoInfo vinfo;
  bool padded = false;  // the layout has bytes no picture row covers (odd sizes)
  GstAudioInfo ainfo;
  qzvgst::Rate rate;
  // All three stay 0 for a stream that is absent; a sampleRate of 0 is how ToTime and HandleSeek
  // recognise a capture without audio.
  std::uint64_t frames = 0, samples = 0, sampleRate = 0;
  // The longer of the two streams once the capture is open.
  GstClockTime duration = GST_CLOCK_TIME_NONE;

  // Guarded by the object lock (queries read them); written by the task and by seeks, which hold
  // the sink pad's stream lock.
  GstSegment segment;
  // The streaming positions, owned by whoever holds the stream lock.
  std::uint64_t nextFrame = 0, nextSample = 0;
  // Set when a stream reaches its last item, the segment stop, or an EOS returned from downstream.
  // A successful seek clears both, so a finished stream can play again.
  bool videoDone = false, audioDone = false;
  // The first three ask for something to be sent before or with the next data and are raised again
  // by each successful seek. sentTags is not: tags go out once per opening.
  bool needSegment = true, discontVideo = true, discontAudio = true, sentTags = false;
  bool warnedSilence = false;
  int failedReads = 0;  // frames and audio spans the plug-in could not give, warned of up to a limit
  // The seqnum of the seek that made the current segment. It is copied onto the segment, EOS and
  // segment-done events so the application can match them to its seek; invalid while playing from
  // the start without one.
  guint32 segmentSeqnum = GST_SEQNUM_INVALID;
  // Set only when a seek succeeds, so a second copy of a refused seek is examined afresh.
  guint32 lastSeekSeqnum = GST_SEQNUM_INVALID;
  // Merges the flow results of the two pads: one unlinked or finished pad does not end the
  // streaming while the other still takes data.
  GstFlowCombiner* combiner = nullptr;
};

}  // namespace

// GObject allocates this as zeroed memory and runs no C++ constructor on it, so members that need
// construction live behind st. The pointers start out null for the same reason.
struct _GstQzvDemux {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* videopad;  // null until the capture is open
  GstPad* audiopad;  // null for a capture without audio
  // Owned: created in gst_qzv_demux_init, deleted in Finalize.
  DemuxState* st;
};

// Generates the type function and gst_qzv_demux_parent_class, through which ChangeState, SendEvent
// and Finalize chain up.
G_DEFINE_TYPE(GstQzvDemux, gst_qzv_demux, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-qzv"));
// The formats are exactly those VideoFormatOf can return. A new Layout needs an entry here, a case
// there and its own size in the padding sum in Open.
static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video_%u", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("video/x-raw, format = (string) { I420, YUY2, Y444, BGR }, width = (int) [ 1, 65535 ], "
                    "height = (int) [ 1, 65535 ], framerate = (fraction) [ 0/1, MAX ]"));
static GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio_%u", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { U8, S16LE, S24LE, S32LE }, layout = (string) interleaved, "
                    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 64 ]"));

static void Loop(gpointer data);
static gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query);

// ---- Open -------------------------------------------------------------------------------------

// The plug-in's log lines, in this element's debug category.
static void LogLine(const std::string& line) {
  // Sorted by the words in the text alone. No element is at hand here, so the lines carry no
  // object name, and even an ERROR line is logged only as a warning: whether an open or a read
  // failed is told by its return value.
  if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) {
    GST_WARNING("plug-in: %s", line.c_str());
  } else {
    GST_INFO("plug-in: %s", line.c_str());
  }
}

// The local file upstream reads, from a URI query; empty with the element error posted.
static std::string UpstreamFile(GstQzvDemux* d) {
  // gst_query_parse_uri hands back a copy, so the query can be released before the string is used.
  // uri stays null both when the query fails and when the answer holds no URI.
  GstQuery* q = gst_query_new_uri();
  gchar* uri = nullptr;
  if (gst_pad_peer_query(d->sinkpad, q)) gst_query_parse_uri(q, &uri);
  gst_query_unref(q);
  if (!uri) {
    GST_ELEMENT_ERROR(d, RESOURCE, NOT_FOUND, ("qzvdemux: upstream names no file; QZV captures are opened by file name (filesrc, or a file:// URI)"),
                      ("the URI query upstream was not answered"));
    return {};
  }
  std::string file;
  GError* err = nullptr;
  gchar* name = gst_uri_has_protocol(uri, "file") ? g_filename_from_uri(uri, nullptr, &err) : nullptr;
  if (name) {
    file = name;
    g_free(name);
  } else {
    GST_ELEMENT_ERROR(d, RESOURCE, OPEN_READ,
                      ("qzvdemux: %s is not a local file; the QZV reader plug-in opens captures by file name only "
                       "(copy the capture to a local disk first)", uri),
                      ("%s", err ? err->message : "not a file:// URI"));
  }
  // Freed only now because the error message above still reads both err and uri.
  if (err) g_error_free(err);
  g_free(uri);
  return file;
}

// Builds a source pad that already carries its stream-start and caps events but is not yet added
// to the element. The events are sticky: the pad keeps them and delivers them once it is linked.
// The caller keeps its own reference to caps and must release it.
static GstPad* MakeSrcPad(GstQzvDemux* d, GstStaticPadTemplate* templ, const char* name, GstCaps* caps, guint group) {
  GstPad* pad = gst_pad_new_from_static_template(templ, name);
  gst_pad_set_event_function(pad, SrcEvent);
  gst_pad_set_query_function(pad, SrcQuery);
  gst_pad_use_fixed_caps(pad);
  // Must come before the pushes below: an inactive pad is flushing and refuses events.
  gst_pad_set_active(pad, TRUE);
  // The pad name goes into the id, which keeps the video and audio ids of one file distinct.
  gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT_CAST(d), name);
  GstEvent* start = gst_event_new_stream_start(id);
  g_free(id);
  // Both pads get the same group number, which marks them as streams that play together.
  gst_event_set_group_id(start, group);
  gst_event_set_stream_flags(start, GST_STREAM_FLAG_NONE);
  gst_pad_push_event(pad, start);
  // Caps follow stream-start and come before the segment, which SendSegmentAndTags pushes later;
  // GStreamer requires this order of sticky events.
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_flow_combiner_add_pad(d->st->combiner, pad);
  return pad;
}

static GstVideoFormat VideoFormatOf(Layout l) {
  switch (l) {
    case Layout::I420: return GST_VIDEO_FORMAT_I420;
    case Layout::YUY2: return GST_VIDEO_FORMAT_YUY2;
    case Layout::Y444: return GST_VIDEO_FORMAT_Y444;
    case Layout::BGR: return GST_VIDEO_FORMAT_BGR;
  }
  return GST_VIDEO_FORMAT_BGR;
}

// Runs in the streaming task. Each return of false has posted an element error first, so Loop only
// has to stop. st.capture is filled at the very end, so a failed open leaves it null.
static bool Open(GstQzvDemux* d) {
  DemuxState& st = *d->st;
  const std::string file = UpstreamFile(d);
  if (file.empty()) return false;
  qzvgst::OpenFailure why = qzvgst::OpenFailure::None;
  std::string message;
  std::unique_ptr<Capture> c = Capture::Open(file, why, message);
  if (!c) {
    switch (why) {
      case qzvgst::OpenFailure::PluginMissing:
        GST_ELEMENT_ERROR(d, LIBRARY, INIT, ("qzvdemux: %s", message.c_str()), (nullptr));
        break;
      case qzvgst::OpenFailure::NotQzv:
        GST_ELEMENT_ERROR(d, STREAM, WRONG_TYPE, ("qzvdemux: %s", message.c_str()), (nullptr));
        break;
      // Covers files that were recognised but cannot be read or hold no frames.
      default:
        GST_ELEMENT_ERROR(d, STREAM, DECODE, ("qzvdemux: %s", message.c_str()), (nullptr));
        break;
    }
    return false;
  }
  const qzvgst::VideoFacts& v = c->Video();
  const qzvgst::AudioFacts& a = c->Audio();
  GST_INFO_OBJECT(d, "%s: %" G_GINT64_FORMAT " x %" G_GINT64_FORMAT ", %" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT
                     " fps, %" G_GINT64_FORMAT " frames as %s, field order %d, sample aspect %d:%d; audio %s",
                  file.c_str(), v.width, v.height, v.rate.num, v.rate.den, v.frames, qzvgst::LayoutName(v.layout),
                  v.fieldOrder, v.sarNum, v.sarDen, a.present ? "yes" : "none");
  // This and the audio problem below are warnings, not errors: the bus hears of them and playback
  // goes on.
  if (c->RebuiltInMemory()) {
    GST_ELEMENT_WARNING(d, STREAM, DEMUX,
                        ("qzvdemux: %s: an interrupted capture (its frame table was rebuilt in memory; the file is left as it "
                         "is); 'qzv repair %s' would fix it", file.c_str(), file.c_str()),
                        (nullptr));
  }
  if (!c->AudioProblem().empty()) {
    GST_ELEMENT_WARNING(d, STREAM, CODEC_NOT_FOUND, ("qzvdemux: %s: %s; playing the video only", file.c_str(), c->AudioProblem().c_str()),
                        (nullptr));
  }

  st.rate = v.rate;
  st.frames = static_cast<std::uint64_t>(v.frames);
  gst_video_info_init(&st.vinfo);
  // This call initialises the whole structure, default colorimetry included, and computes strides
  // and offsets from the size. The frame rate, aspect, field order and colour fields must
  // therefore be set after it, or they would be lost.
  gst_video_info_set_interlaced_format(&st.vinfo, VideoFormatOf(v.layout),
                                       v.fieldOrder ? GST_VIDEO_INTERLACE_MODE_INTERLEAVED : GST_VIDEO_INTERLACE_MODE_PROGRESSIVE,
                                       static_cast<guint>(v.width), static_cast<guint>(v.height));
  st.vinfo.fps_n = static_cast<gint>(v.rate.num);
  st.vinfo.fps_d = static_cast<gint>(v.rate.den);
  st.vinfo.par_n = v.sarNum;
  st.vinfo.par_d = v.sarDen;
  if (v.fieldOrder) {
    GST_VIDEO_INFO_FIELD_ORDER(&st.vinfo) =
        v.fieldOrder == 1 ? GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST : GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST;
  }
  if (v.layout != Layout::BGR) {
    // JPEG pictures: full-range BT.601 YCbCr, subsampled chroma centred.
    st.vinfo.colorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
    st.vinfo.colorimetry.matrix = GST_VIDEO_COLOR_MATRIX_BT601;
    st.vinfo.colorimetry.transfer = GST_VIDEO_TRANSFER_UNKNOWN;
    st.vinfo.colorimetry.primaries = GST_VIDEO_COLOR_PRIMARIES_UNKNOWN;
    // 4:4:4 has a chroma sample for each pixel, so there is no siting to state.
    if (v.layout != Layout::Y444) st.vinfo.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;
  }
  // The bytes the pictures' rows cover; a layout of more has padding.
  const gsize w = static_cast<gsize>(v.width), h = static_cast<gsize>(v.height);
  // Example for I420 at 5 x 3: 15 luma bytes plus 2 * 3 * 2 chroma bytes make 27, while GStreamer
  // rounds the rows up to 8 and 4 bytes and the luma height to 4, which gives 48. The sizes
  // differ, so padded is set and PushVideo clears each buffer first. YUY2 stores pixels in pairs,
  // hence the width rounded up to even.
  const gsize covered = v.layout == Layout::I420   ? w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)
                        : v.layout == Layout::YUY2 ? 2 * (w + (w & 1)) * h
                                                   : 3 * w * h;
  st.padded = GST_VIDEO_INFO_SIZE(&st.vinfo) != covered;
  // The start of the frame after the last one is the end of the video: 250 frames at 25/1 give 10
  // s.
  st.duration = qzvgst::FrameStart(st.frames, st.rate);
  if (a.present) {
    gst_audio_info_init(&st.ainfo);
    const GstAudioFormat af = a.bits == 8 ? GST_AUDIO_FORMAT_U8
                              : a.bits == 16 ? GST_AUDIO_FORMAT_S16LE
                              : a.bits == 24 ? GST_AUDIO_FORMAT_S24LE
                                             : GST_AUDIO_FORMAT_S32LE;
    gst_audio_info_set_format(&st.ainfo, af, static_cast<gint>(a.rate), a.channels, nullptr);
    st.samples = a.samples;
    st.sampleRate = a.rate;
    // Audio may outlast the pictures: 480480 samples at 48000 Hz last 10.01 s and would replace a
    // video duration of 10 s.
    st.duration = std::max<GstClockTime>(st.duration, qzvgst::SampleStart(st.samples, st.sampleRate));
  }
  // The segment is shared with queries, which copy it under this lock.
  GST_OBJECT_LOCK(d);
  st.segment.duration = st.duration;
  GST_OBJECT_UNLOCK(d);

  const guint group = gst_util_group_id_next();
  GstCaps* vcaps = gst_video_info_to_caps(&st.vinfo);
  d->videopad = MakeSrcPad(d, &video_template, "video_0", vcaps, group);
  gst_caps_unref(vcaps);
  if (a.present) {
    GstCaps* acaps = gst_audio_info_to_caps(&st.ainfo);
    // Raw audio caps with more than two channels must carry a channel mask; 0 declares the
    // channels to have no speaker positions.
    if (a.channels > 2) gst_caps_set_simple(acaps, "channel-mask", GST_TYPE_BITMASK, static_cast<guint64>(0), nullptr);
    d->audiopad = MakeSrcPad(d, &audio_template, "audio_0", acaps, group);
    gst_caps_unref(acaps);
  }
  // Both pads are made before either is added: a seek that comes through one finds the other.
  gst_element_add_pad(GST_ELEMENT_CAST(d), d->videopad);
  if (d->audiopad) gst_element_add_pad(GST_ELEMENT_CAST(d), d->audiopad);
  // Tells elements that link pads as they appear that the set is complete, so they need not wait
  // for an audio pad that will not come.
  gst_element_no_more_pads(GST_ELEMENT_CAST(d));
  // Only the ownership moves; the Capture object stays where it is, so the references v and a
  // remain valid.
  st.capture = std::move(c);
  return true;
}

// ---- Streaming --------------------------------------------------------------------------------

static void PushToAll(GstQzvDemux* d, GstEvent* e) {
  // Takes over the caller's reference to the event. Each push consumes one reference, hence the
  // extra ref per pad and the final unref, which also covers the case that no pad exists yet.
  if (d->videopad) gst_pad_push_event(d->videopad, gst_event_ref(e));
  if (d->audiopad) gst_pad_push_event(d->audiopad, gst_event_ref(e));
  gst_event_unref(e);
}

// Must run before the first buffer after opening and after each seek: downstream cannot place
// timestamps without a segment, and a flush discards the one it had.
static void SendSegmentAndTags(GstQzvDemux* d) {
  DemuxState& st = *d->st;
  GST_OBJECT_LOCK(d);
  // The event takes a copy, so the lock is needed only for this call and not during the pushes,
  // which may block or come back with a query.
  GstEvent* seg = gst_event_new_segment(&st.segment);
  GST_OBJECT_UNLOCK(d);
  if (st.segmentSeqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(seg, st.segmentSeqnum);
  PushToAll(d, seg);
  st.needSegment = false;
  // Tags are sticky and survive a flush, so a seek sends the segment alone.
  if (st.sentTags) return;
  st.sentTags = true;
  GstTagList* global = gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, "QZV", QZV_TAG_FRAME_COUNT, static_cast<guint64>(st.frames),
                                        nullptr);
  gst_tag_list_set_scope(global, GST_TAG_SCOPE_GLOBAL);
  PushToAll(d, gst_event_new_tag(global));
  gst_pad_push_event(d->videopad, gst_event_new_tag(gst_tag_list_new(GST_TAG_VIDEO_CODEC, "JPEG", nullptr)));
  if (d->audiopad) gst_pad_push_event(d->audiopad, gst_event_new_tag(gst_tag_list_new(GST_TAG_AUDIO_CODEC, "PCM", nullptr)));
}

static GstClockTime SegmentStop(GstQzvDemux* d) {
  // Returns a copy, so the callers hold no lock while they read from the plug-in or push.
  GST_OBJECT_LOCK(d);
  const GstClockTime stop = d->st->segment.stop;
  GST_OBJECT_UNLOCK(d);
  return stop;
}

static void AdvancePosition(GstQzvDemux* d, GstClockTime t) {
  GST_OBJECT_LOCK(d);
  // Moves forward only. Video and audio report in turn, and the stream that lags must not pull the
  // position back; going backwards takes a seek, which replaces the whole segment.
  if (!GST_CLOCK_TIME_IS_VALID(d->st->segment.position) || t > d->st->segment.position) d->st->segment.position = t;
  GST_OBJECT_UNLOCK(d);
}

static GstFlowReturn PushGap(GstPad* pad, GstClockTime pts, GstClockTime duration) {
  // Tells downstream that nothing will come for this span, so a sink does not wait for the missing
  // buffer.
  if (gst_pad_push_event(pad, gst_event_new_gap(pts, duration))) return GST_FLOW_OK;
  return GST_PAD_IS_FLUSHING(pad) ? GST_FLOW_FLUSHING : GST_FLOW_OK;  // an unlinked pad drops it
}

// A failed read is a warning on the bus for the first few, then a debug line: a damaged capture
// plays what it can without flooding the application.
static void WarnFailedRead(GstQzvDemux* d, const std::string& error) {
  constexpr int kWarnings = 10;
  // Video and audio share the count, and a seek does not restart it. Failures 1 to 9 are plain
  // warnings, the 10th adds the notice, and from the 11th on only the debug log hears of them.
  const int n = ++d->st->failedReads;
  if (n < kWarnings) {
    GST_ELEMENT_WARNING(d, STREAM, DECODE, ("qzvdemux: %s", error.c_str()), (nullptr));
  } else if (n == kWarnings) {
    GST_ELEMENT_WARNING(d, STREAM, DECODE, ("qzvdemux: %s; further failures are in the debug log only", error.c_str()),
                        (nullptr));
  } else {
    GST_WARNING_OBJECT(d, "%s", error.c_str());
  }
}

static GstFlowReturn PushVideo(GstQzvDemux* d) {
  DemuxState& st = *d->st;
  const std::uint64_t i = st.nextFrame;
  const GstClockTime pts = qzvgst::FrameStart(i, st.rate);
  const GstClockTime stop = SegmentStop(d);
  // The stop is exclusive: at 25 fps with a stop of 80 ms, frames 0 and 1 go out, and frame 2,
  // which starts at 80 ms, ends the stream.
  if (i >= st.frames || (GST_CLOCK_TIME_IS_VALID(stop) && pts >= stop)) {
    st.videoDone = true;
    return GST_FLOW_EOS;
  }
  // The difference of two starts, not a fixed length, so that pts plus duration is exactly the
  // next frame's pts whatever the rounding.
  const GstClockTime duration = qzvgst::FrameStart(i + 1, st.rate) - pts;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&st.vinfo), nullptr);
  // Stride and plane padding is zero, not what the allocator left there.
  if (buf && st.padded) gst_buffer_memset(buf, 0, 0, GST_VIDEO_INFO_SIZE(&st.vinfo));
  GstVideoFrame frame;
  if (!buf || !gst_video_frame_map(&frame, &st.vinfo, buf, GST_MAP_WRITE)) {
    if (buf) gst_buffer_unref(buf);
    GST_ELEMENT_ERROR(d, RESOURCE, NO_SPACE_LEFT, ("qzvdemux: no memory for a picture"), (nullptr));
    return GST_FLOW_ERROR;
  }
  qzvgst::Planes planes;
  // Packed formats fill entry 0 only and leave the others null. The strides come from the mapped
  // frame and may be wider than a row of pixels.
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame) && p < 3; ++p) {
    planes.data[p] = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    planes.stride[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
  }
  std::string error;
  const bool ok = st.capture->CopyFrame(static_cast<std::int64_t>(i), planes, error);
  gst_video_frame_unmap(&frame);
  // Advanced before the result is looked at, so a frame that cannot be read is not tried again on
  // the next pass.
  st.nextFrame = i + 1;
  AdvancePosition(d, pts);
  if (!ok) {
    // A frame the plug-in cannot give is a gap, not the end: the next one may play.
    gst_buffer_unref(buf);
    WarnFailedRead(d, error);
    return PushGap(d->videopad, pts, duration);
  }
  // Equal because pictures leave in display order.
  GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = duration;
  GST_BUFFER_OFFSET(buf) = i;
  GST_BUFFER_OFFSET_END(buf) = i + 1;
  // Cleared only with a buffer that is really pushed: if the first frame after a seek becomes a
  // gap, the next good one still carries the flag.
  if (st.discontVideo) {
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    st.discontVideo = false;
  }
  if (GST_VIDEO_INFO_IS_INTERLACED(&st.vinfo)) {
    GST_BUFFER_FLAG_SET(buf, GST_VIDEO_BUFFER_FLAG_INTERLACED);
    if (GST_VIDEO_INFO_FIELD_ORDER(&st.vinfo) == GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST) {
      GST_BUFFER_FLAG_SET(buf, GST_VIDEO_BUFFER_FLAG_TFF);
    }
  }
  // The push consumes the buffer, whatever it returns.
  return gst_pad_push(d->videopad, buf);
}

static GstFlowReturn PushAudio(GstQzvDemux* d) {
  DemuxState& st = *d->st;
  const std::uint64_t s = st.nextSample;
  // The chunk's end depends on the frame rate as well as the sample rate, which keeps audio
  // buffers small enough to alternate with the pictures.
  std::uint64_t end = std::min(qzvgst::ChunkEnd(s, st.rate, st.sampleRate), st.samples);
  if (end <= s) end = s + 1;  // more frames than samples per second
  // Needed again after the step above: with 1000 samples and s at 1000, end is raised to 1001 and
  // cut back to 1000 here, so the test below sees the end of the stream.
  end = std::min(end, st.samples);
  const GstClockTime stop = SegmentStop(d);
  // Cuts the chunk at the segment stop. When the stop lies at or before s, nothing is left and the
  // stream ends.
  if (GST_CLOCK_TIME_IS_VALID(stop)) end = std::min(end, qzvgst::FirstSampleFrom(stop, st.sampleRate));
  if (s >= end) {
    st.audioDone = true;
    return GST_FLOW_EOS;
  }
  const GstClockTime pts = qzvgst::SampleStart(s, st.sampleRate);
  const GstClockTime duration = qzvgst::SampleStart(end, st.sampleRate) - pts;
  // Samples here count one value per channel: 1920 samples of 16-bit stereo at 4 bytes each take
  // 7680 bytes.
  const gsize bytes = static_cast<gsize>((end - s) * static_cast<std::uint64_t>(GST_AUDIO_INFO_BPF(&st.ainfo)));
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    if (buf) gst_buffer_unref(buf);
    GST_ELEMENT_ERROR(d, RESOURCE, NO_SPACE_LEFT, ("qzvdemux: no memory for audio"), (nullptr));
    return GST_FLOW_ERROR;
  }
  std::string error;
  bool zeros = false;
  const bool ok = st.capture->ReadAudio(s, end - s, map.data, zeros, error);
  gst_buffer_unmap(buf, &map);
  // Moved on even when the read failed, as with video, so a bad span is skipped and reported as a
  // gap.
  st.nextSample = end;
  AdvancePosition(d, pts);
  if (!ok) {
    gst_buffer_unref(buf);
    WarnFailedRead(d, error);
    return PushGap(d->audiopad, pts, duration);
  }
  // The buffer is still played; only the first such case per opening reaches the bus.
  if (zeros && !st.warnedSilence) {
    st.warnedSilence = true;
    GST_ELEMENT_WARNING(d, STREAM, DECODE, ("qzvdemux: some audio frames could not be read; silence stands in their place"),
                        (nullptr));
  }
  GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = duration;
  GST_BUFFER_OFFSET(buf) = s;
  GST_BUFFER_OFFSET_END(buf) = end;
  if (st.discontAudio) {
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    st.discontAudio = false;
  }
  return gst_pad_push(d->audiopad, buf);
}

// One pass of the task, which calls it again and again until it is paused. A pass opens the
// capture if needed, pushes at most one buffer or gap, and then decides whether to go on.
static void Loop(gpointer data) {
  auto* pad = static_cast<GstPad*>(data);
  auto* d = GST_QZV_DEMUX(GST_PAD_PARENT(pad));
  DemuxState& st = *d->st;
  if (!st.capture) {
    if (st.openFailed || !Open(d)) {
      st.openFailed = true;
      // Paused and not stopped: a task cannot wait for its own end. The state change stops it
      // later.
      gst_pad_pause_task(pad);
      return;
    }
  }
  if (st.needSegment) SendSegmentAndTags(d);

  // The stream whose next buffer starts first (video on a tie); each stops at its end.
  const bool hasAudio = d->audiopad != nullptr;
  // Repeated on each pass because a seek clears both flags; without it a file with no audio would
  // never count as finished.
  if (!hasAudio) st.audioDone = true;
  GstFlowReturn flow = GST_FLOW_OK;
  GstPad* pushed = nullptr;
  if (!st.videoDone &&
      (st.audioDone || qzvgst::FrameStart(st.nextFrame, st.rate) <= qzvgst::SampleStart(st.nextSample, st.sampleRate))) {
    flow = PushVideo(d);
    pushed = d->videopad;
  } else if (!st.audioDone) {
    flow = PushAudio(d);
    pushed = d->audiopad;
  }
  if (pushed) {
    if (flow == GST_FLOW_EOS) {
      // This stream is at its end (or downstream wants no more of it); the other goes on.
      (pushed == d->videopad ? st.videoDone : st.audioDone) = true;
      flow = gst_flow_combiner_update_pad_flow(st.combiner, pushed, GST_FLOW_EOS);
      // The combined result must not stop the task while one stream still has data to send.
      if (!(st.videoDone && st.audioDone)) flow = GST_FLOW_OK;
    } else {
      flow = gst_flow_combiner_update_pad_flow(st.combiner, pushed, flow);
    }
  }
  // Also reached with nothing pushed, when the task is started again after both streams had ended;
  // the end is then announced once more.
  if (st.videoDone && st.audioDone) flow = GST_FLOW_EOS;
  if (flow == GST_FLOW_OK) return;

  GST_DEBUG_OBJECT(d, "pausing: %s", gst_flow_get_name(flow));
  gst_pad_pause_task(pad);
  if (flow == GST_FLOW_EOS) {
    GST_OBJECT_LOCK(d);
    // A segment seek asks for segment-done in place of EOS, so the application can queue the next
    // segment, for instance to loop, without the sinks ending.
    const bool segmentSeek = (d->st->segment.flags & GST_SEGMENT_FLAG_SEGMENT) != 0;
    // With no stop set, the end of the capture is the end of the segment.
    const GstClockTime stop = GST_CLOCK_TIME_IS_VALID(d->st->segment.stop) ? d->st->segment.stop : st.duration;
    GST_OBJECT_UNLOCK(d);
    if (segmentSeek) {
      GstMessage* m = gst_message_new_segment_done(GST_OBJECT_CAST(d), GST_FORMAT_TIME, static_cast<gint64>(stop));
      gst_message_set_seqnum(m, st.segmentSeqnum);
      gst_element_post_message(GST_ELEMENT_CAST(d), m);
      GstEvent* e = gst_event_new_segment_done(GST_FORMAT_TIME, static_cast<gint64>(stop));
      gst_event_set_seqnum(e, st.segmentSeqnum);
      PushToAll(d, e);
    } else {
      GstEvent* e = gst_event_new_eos();
      if (st.segmentSeqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(e, st.segmentSeqnum);
      PushToAll(d, e);
    }
  } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
    // Reached for not-linked and for results below EOS, such as not-negotiated or error. Flushing
    // matches neither branch and pauses silently, since it is the normal effect of a seek or a
    // shutdown. The EOS that follows keeps downstream from waiting for more data.
    GST_ELEMENT_FLOW_ERROR(d, flow);
    PushToAll(d, gst_event_new_eos());
  }
}

// ---- Seeking and queries ----------------------------------------------------------------------

// A position in format on pad as time; false for a format the pad does not know.
static bool ToTime(GstQzvDemux* d, GstPad* pad, GstFormat format, gint64 value, gint64& out) {
  DemuxState& st = *d->st;
  if (value < 0) {
    out = value;  // -1: none
    return true;
  }
  if (format == GST_FORMAT_TIME) {
    out = value;
    return true;
  }
  // DEFAULT means frames on the video pad and samples on the audio pad, so the same number gives
  // different times: 50 is 2 s on video at 25 fps but about 1 ms on audio at 48000 Hz.
  if (format == GST_FORMAT_DEFAULT && pad == d->videopad) {
    out = static_cast<gint64>(qzvgst::FrameStart(static_cast<std::uint64_t>(value), st.rate));
    return true;
  }
  if (format == GST_FORMAT_DEFAULT && pad == d->audiopad && st.sampleRate) {
    out = static_cast<gint64>(qzvgst::SampleStart(static_cast<std::uint64_t>(value), st.sampleRate));
    return true;
  }
  return false;
}

// Checks the request, brings the task to a halt, computes the new segment on a copy, and restarts
// the task from the new positions. The event stays the caller's to release.
static gboolean HandleSeek(GstQzvDemux* d, GstPad* pad, GstEvent* event) {
  DemuxState& st = *d->st;
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType startType = GST_SEEK_TYPE_NONE, stopType = GST_SEEK_TYPE_NONE;
  gint64 start = -1, stop = -1;
  gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
  const guint32 seqnum = gst_event_get_seqnum(event);
  // Until the capture is open there are no rates to convert positions with.
  if (!d->videopad) return FALSE;
  // Both sinks send the application's seek upstream: it is done once.
  if (seqnum == st.lastSeekSeqnum) return TRUE;
  if (rate <= 0.0) {
    GST_WARNING_OBJECT(d, "backward playback (rate %f) is not supported", rate);
    return FALSE;
  }
  gint64 startTime = -1, stopTime = -1;
  if (!ToTime(d, pad, format, start, startTime) || !ToTime(d, pad, format, stop, stopTime)) {
    GST_DEBUG_OBJECT(d, "seek in format %s refused", gst_format_get_name(format));
    return FALSE;
  }
  // Every frame is a key frame: a key-unit seek lands on the start of the frame that holds it.
  if ((flags & GST_SEEK_FLAG_KEY_UNIT) && startType == GST_SEEK_TYPE_SET && startTime >= 0) {
    // At 25 fps a request for 50 ms falls in frame 1 and becomes 40 ms.
    startTime = static_cast<gint64>(qzvgst::FrameStart(qzvgst::FrameAt(static_cast<std::uint64_t>(startTime), st.rate), st.rate));
  }
  const bool flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
  if (flush) {
    // Sent before the stream lock is taken: the task may be blocked in a push downstream while
    // holding that lock, and the flush makes the push return. Without a flush the task is only
    // paused, and the lock is obtained once the current pass is over.
    GstEvent* e = gst_event_new_flush_start();
    gst_event_set_seqnum(e, seqnum);
    PushToAll(d, e);
  } else {
    gst_pad_pause_task(d->sinkpad);
  }
  GST_PAD_STREAM_LOCK(d->sinkpad);
  GST_OBJECT_LOCK(d);
  // Worked on as a copy, so a seek that GStreamer refuses leaves the current segment and positions
  // untouched.
  GstSegment seg = st.segment;
  GST_OBJECT_UNLOCK(d);
  gboolean update = FALSE;
  const gboolean done = gst_segment_do_seek(&seg, rate, GST_FORMAT_TIME, flags, startType, static_cast<guint64>(startTime),
                                            stopType, static_cast<guint64>(stopTime), &update);
  // Sent even when the seek was refused, because flush-start has already gone out and downstream
  // would otherwise stay flushing.
  if (flush) {
    GstEvent* e = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(e, seqnum);
    PushToAll(d, e);
  }
  if (done) {
    GST_OBJECT_LOCK(d);
    st.segment = seg;
    GST_OBJECT_UNLOCK(d);
    const std::uint64_t at = GST_CLOCK_TIME_IS_VALID(seg.position) ? seg.position : seg.start;
    // The frame that is showing at this time, which may begin before it; sinks clip by the
    // segment. Audio can start at a sample boundary instead.
    st.nextFrame = qzvgst::FrameAt(at, st.rate);
    st.nextSample = st.sampleRate ? qzvgst::FirstSampleFrom(at, st.sampleRate) : 0;
    st.videoDone = st.audioDone = false;
    st.needSegment = st.discontVideo = st.discontAudio = true;
    st.segmentSeqnum = seqnum;
    st.lastSeekSeqnum = seqnum;
    // Forgets the EOS results of the previous run, which would otherwise count against the new
    // one.
    gst_flow_combiner_reset(st.combiner);
    GST_DEBUG_OBJECT(d, "seek to %" GST_TIME_FORMAT ": frame %" G_GUINT64_FORMAT ", sample %" G_GUINT64_FORMAT,
                     GST_TIME_ARGS(at), st.nextFrame, st.nextSample);
    if (flags & GST_SEEK_FLAG_SEGMENT) {
      GstMessage* m = gst_message_new_segment_start(GST_OBJECT_CAST(d), GST_FORMAT_TIME, static_cast<gint64>(seg.position));
      gst_message_set_seqnum(m, seqnum);
      gst_element_post_message(GST_ELEMENT_CAST(d), m);
    }
  }
  // Done for a refused seek too, since the task was paused or flushed above; playback then goes on
  // from the old positions.
  gst_pad_start_task(d->sinkpad, Loop, d->sinkpad, nullptr);
  GST_PAD_STREAM_UNLOCK(d->sinkpad);
  return done;
}

static gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* d = GST_QZV_DEMUX(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    // The event function owns the event while HandleSeek only reads it, so it is released here on
    // both paths.
    const gboolean res = HandleSeek(d, pad, event);
    gst_event_unref(event);
    return res;
  }
  // Nothing else goes upstream: the file is read by the plug-in, not by the source.
  gst_event_unref(event);
  return FALSE;
}

// A time as the pad's DEFAULT format: frames on video, samples on audio.
static gint64 TimeToDefault(GstQzvDemux* d, GstPad* pad, GstClockTime t) {
  // An unset time becomes -1, the value GStreamer uses for an unknown position.
  if (!GST_CLOCK_TIME_IS_VALID(t)) return -1;
  if (pad == d->videopad) return static_cast<gint64>(qzvgst::FrameAt(t, d->st->rate));
  return static_cast<gint64>(qzvgst::FirstSampleFrom(t, d->st->sampleRate));
}

static gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* d = GST_QZV_DEMUX(parent);
  DemuxState& st = *d->st;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
      GstFormat format;
      gst_query_parse_duration(query, &format, nullptr);
      if (format == GST_FORMAT_TIME) {
        gst_query_set_duration(query, format, static_cast<gint64>(st.duration));
        return TRUE;
      }
      if (format == GST_FORMAT_DEFAULT) {
        gst_query_set_duration(query, format, static_cast<gint64>(pad == d->videopad ? st.frames : st.samples));
        return TRUE;
      }
      return FALSE;
    }
    case GST_QUERY_POSITION: {
      GstFormat format;
      gst_query_parse_position(query, &format, nullptr);
      GST_OBJECT_LOCK(d);
      const GstClockTime pos = st.segment.position;
      GST_OBJECT_UNLOCK(d);
      if (format == GST_FORMAT_TIME) {
        // The position is the latest start time pushed on either pad, so both pads give the same
        // answer in TIME.
        gst_query_set_position(query, format, GST_CLOCK_TIME_IS_VALID(pos) ? static_cast<gint64>(pos) : -1);
        return TRUE;
      }
      if (format == GST_FORMAT_DEFAULT) {
        gst_query_set_position(query, format, TimeToDefault(d, pad, pos));
        return TRUE;
      }
      return FALSE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format == GST_FORMAT_TIME) {
        gst_query_set_seeking(query, format, TRUE, 0, static_cast<gint64>(st.duration));
        return TRUE;
      }
      if (format == GST_FORMAT_DEFAULT) {
        gst_query_set_seeking(query, format, TRUE, 0, static_cast<gint64>(pad == d->videopad ? st.frames : st.samples));
        return TRUE;
      }
      // Other formats get a definite answer of not seekable, which still counts as a handled
      // query.
      gst_query_set_seeking(query, format, FALSE, -1, -1);
      return TRUE;
    }
    case GST_QUERY_SEGMENT: {
      GST_OBJECT_LOCK(d);
      const GstSegment seg = st.segment;
      GST_OBJECT_UNLOCK(d);
      const gint64 start = static_cast<gint64>(gst_segment_to_stream_time(&seg, GST_FORMAT_TIME, seg.start));
      // An open-ended segment is reported as ending with the capture.
      const gint64 stop = GST_CLOCK_TIME_IS_VALID(seg.stop)
                              ? static_cast<gint64>(gst_segment_to_stream_time(&seg, GST_FORMAT_TIME, seg.stop))
                              : static_cast<gint64>(st.duration);
      gst_query_set_segment(query, seg.rate, GST_FORMAT_TIME, start, stop);
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

// ---- Sink pad: scheduling ---------------------------------------------------------------------

// Pull mode when upstream offers it (filesrc does), else push mode; either way the task runs here.
static gboolean SinkActivate(GstPad* pad, GstObject*) {
  GstQuery* q = gst_query_new_scheduling();
  gboolean pull = FALSE;
  // No data is pulled in either mode. Pull mode merely keeps a seekable source from pushing bytes
  // that would be thrown away.
  if (gst_pad_peer_query(pad, q)) pull = gst_query_has_scheduling_mode_with_flags(q, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref(q);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean SinkActivateMode(GstPad* pad, GstObject*, GstPadMode, gboolean active) {
  // The mode is ignored because both run the same Loop. Deactivation waits for the running pass to
  // finish, which is what lets Reset free the capture afterwards.
  if (active) return gst_pad_start_task(pad, Loop, pad, nullptr);
  return gst_pad_stop_task(pad);
}

// In push mode the bytes upstream sends are not needed: the first buffer tells it to stop.
static GstFlowReturn SinkChain(GstPad*, GstObject*, GstBuffer* buf) {
  gst_buffer_unref(buf);
  return GST_FLOW_EOS;
}

// Upstream's stream events (its caps, segment, EOS) describe the file's bytes, not the streams
// made from them: none goes downstream.
static gboolean SinkEvent(GstPad*, GstObject*, GstEvent* event) {
  // The handler owns the event and must release it; TRUE tells upstream it was dealt with.
  gst_event_unref(event);
  return TRUE;
}

// ---- Element ----------------------------------------------------------------------------------

static void Reset(GstQzvDemux* d) {
  // Must not run while the task does, since it frees the capture and the pads Loop uses. It can be
  // called with nothing open: each pad is removed only if it exists.
  DemuxState& st = *d->st;
  st.capture.reset();  // Exit and CloseAudio, the reader released
  st.openFailed = false;
  if (d->videopad) {
    // The combiner holds its own reference to the pad and must give it up as well, or the pad
    // would outlive its removal and still count in the next run.
    gst_flow_combiner_remove_pad(st.combiner, d->videopad);
    gst_element_remove_pad(GST_ELEMENT_CAST(d), d->videopad);
    d->videopad = nullptr;
  }
  if (d->audiopad) {
    gst_flow_combiner_remove_pad(st.combiner, d->audiopad);
    gst_element_remove_pad(GST_ELEMENT_CAST(d), d->audiopad);
    d->audiopad = nullptr;
  }
  GST_OBJECT_LOCK(d);
  gst_segment_init(&st.segment, GST_FORMAT_TIME);
  GST_OBJECT_UNLOCK(d);
  st.frames = st.samples = st.sampleRate = 0;
  st.duration = GST_CLOCK_TIME_NONE;
  st.nextFrame = st.nextSample = 0;
  st.videoDone = st.audioDone = false;
  st.needSegment = st.discontVideo = st.discontAudio = true;
  st.sentTags = st.warnedSilence = false;
  st.failedReads = 0;
  st.segmentSeqnum = st.lastSeekSeqnum = GST_SEQNUM_INVALID;
}

static GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  auto* d = GST_QZV_DEMUX(element);
  // Before the parent call, because that call activates the pads and so starts the task.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) Reset(d);
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_qzv_demux_parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  // After the parent call, which has deactivated the pads by then.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) Reset(d);  // the task has stopped
  return ret;
}

// A seek sent to the element itself goes through the video pad.
static gboolean SendEvent(GstElement* element, GstEvent* event) {
  auto* d = GST_QZV_DEMUX(element);
  // Before the capture is open there is no video pad, and the seek is left to the parent class
  // like other events.
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && d->videopad) {
    const gboolean res = HandleSeek(d, d->videopad, event);
    gst_event_unref(event);
    return res;
  }
  return GST_ELEMENT_CLASS(gst_qzv_demux_parent_class)->send_event(element, event);
}

static void Finalize(GObject* object) {
  auto* d = GST_QZV_DEMUX(object);
  // The parent's finalize comes last, as it frees the memory d points to.
  d->st->capture.reset();
  gst_flow_combiner_free(d->st->combiner);
  delete d->st;
  d->st = nullptr;
  G_OBJECT_CLASS(gst_qzv_demux_parent_class)->finalize(object);
}

static void gst_qzv_demux_class_init(GstQzvDemuxClass* klass) {
  GObjectClass* gobject = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gobject->finalize = Finalize;
  element->change_state = ChangeState;
  element->send_event = SendEvent;
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &video_template);
  gst_element_class_add_static_pad_template(element, &audio_template);
  gst_element_class_set_static_metadata(element, "QZV demuxer", "Codec/Demuxer",
                                        "Opens QZV captures through the QZV reader plug-in: decoded pictures in the "
                                        "capture's own layout and its PCM audio",
                                        "QZV reader project");
  // The class is set up once, so the verbosity follows the debug threshold at that moment; raising
  // it later does not make the plug-in log more. The category must already be initialised, which
  // PluginInit does before it registers the element.
  qzvgst::SetLogSink(LogLine, gst_debug_category_get_threshold(qzvdemux_debug) >= GST_LEVEL_DEBUG);
}

static void gst_qzv_demux_init(GstQzvDemux* d) {
  // Runs the member initialisers that zeroed GObject memory alone would not give, such as
  // needSegment being true.
  d->st = new DemuxState();
  d->st->combiner = gst_flow_combiner_new();
  // Gives the segment the TIME format, so a query that arrives before the first Reset reads valid
  // values.
  gst_segment_init(&d->st->segment, GST_FORMAT_TIME);
  d->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_activate_function(d->sinkpad, SinkActivate);
  gst_pad_set_activatemode_function(d->sinkpad, SinkActivateMode);
  gst_pad_set_chain_function(d->sinkpad, SinkChain);
  gst_pad_set_event_function(d->sinkpad, SinkEvent);
  gst_element_add_pad(GST_ELEMENT_CAST(d), d->sinkpad);
}
