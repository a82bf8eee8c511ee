// Encodes pictures with restart intervals (DRI and RSTn markers) through libjpeg's own API, which
// TurboJPEG's compressor does not offer, for the tests and benchmarks of banded decoding. Header
// only: whoever includes it links libjpeg.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jmorecfg.h declares INT32 as long, the platform layer as a 32-bit int; libjpeg's public
// structures do not use it, so its own declaration is left out.
#ifndef XMD_H
#define XMD_H
#define QZV_UNDEF_XMD_H
#endif
#include <jpeglib.h>
#ifdef QZV_UNDEF_XMD_H
#undef XMD_H
#undef QZV_UNDEF_XMD_H
#endif

namespace qzvtest {

struct RestartJpegOptions {
  int components = 3;     // 3: YCbCr from RGB pixels; 1: grey from grey pixels
  int hSamp = 2, vSamp = 2;  // the luma's sampling factors (chroma 1 x 1)
  int quality = 90;
  unsigned restartMcus = 0;  // restart interval in MCUs (0: none, unless restartRows)
  int restartRows = 0;       // restart interval in MCU rows
};

namespace detail {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
inline void JpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
}  // namespace detail

// pixels: packed RGB (components 3) or grey (1), top row first. Empty on failure.
inline std::vector<std::uint8_t> EncodeJpegWithRestarts(const unsigned char* pixels, int width, int height,
                                                        const RestartJpegOptions& o) {
  jpeg_compress_struct cinfo{};
  detail::JpegError error{};
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = &detail::JpegErrorExit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> out;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = o.components;
  cinfo.in_color_space = o.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, o.quality, TRUE);
  if (o.components == 3) {
    cinfo.comp_info[0].h_samp_factor = o.hSamp;
    cinfo.comp_info[0].v_samp_factor = o.vSamp;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.restart_interval = o.restartMcus;
  cinfo.restart_in_rows = o.restartRows;
  jpeg_start_compress(&cinfo, TRUE);
  const auto stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(o.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pixels) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace qzvtest
