// The GStreamer plug-in "qzv": the type finder video/x-qzv and the element qzvdemux.
#include <gst/gst.h>

#include <cstring>

#include "qzvdemux.h"

#ifndef PACKAGE
#define PACKAGE "qzv"
#endif

namespace {

GstStaticCaps g_qzvCaps = GST_STATIC_CAPS("video/x-qzv");

// A QZV file begins with the root chunk "QZRIFF64", its 64-bit size and the form "QZJVID64"; the
// size is not looked at (an interrupted capture has 0 there).
void FindQzv(GstTypeFind* find, gpointer) {
  const guint8* head = gst_type_find_peek(find, 0, 24);
  if (head && std::memcmp(head, "QZRIFF64", 8) == 0 && std::memcmp(head + 16, "QZJVID64", 8) == 0) {
    gst_type_find_suggest(find, GST_TYPE_FIND_MAXIMUM, gst_static_caps_get(&g_qzvCaps));
  }
}

gboolean PluginInit(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(qzvdemux_debug, "qzvdemux", 0, "QZV captures through the QZV reader plug-in");
  gst_tag_register(QZV_TAG_FRAME_COUNT, GST_TAG_FLAG_META, G_TYPE_UINT64, "frame count",
                   "the number of video frames in the QZV capture", nullptr);
  return gst_type_find_register(plugin, "video/x-qzv", GST_RANK_PRIMARY, FindQzv, "qzv", gst_static_caps_get(&g_qzvCaps),
                                nullptr, nullptr) &&
         gst_element_register(plugin, "qzvdemux", GST_RANK_PRIMARY, GST_TYPE_QZV_DEMUX);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qzv, "QZV captures: type finder and demuxer (a host of QZVReader_x64)",
                  PluginInit, "0.1.0", "Proprietary", PACKAGE, "QZV reader project")
