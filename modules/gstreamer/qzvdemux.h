// qzvdemux: QZV captures through the plug-in, as raw video (video_0) and PCM audio (audio_0).
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QZV_DEMUX (gst_qzv_demux_get_type())
G_DECLARE_FINAL_TYPE(GstQzvDemux, gst_qzv_demux, GST, QZV_DEMUX, GstElement)

G_END_DECLS

GST_DEBUG_CATEGORY_EXTERN(qzvdemux_debug);
// The tag of the video frame count (guint64).
#define QZV_TAG_FRAME_COUNT "qzv-frame-count"
