// Constants shared by the reader's video files.
#pragma once

// The source path of the reader's call-site lines (CLogSite takes a narrow file name).
inline constexpr const char* kReaderSourceNarrow = "reader/qzvreader";
