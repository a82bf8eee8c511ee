# THIRD-PARTY-NOTICES: the software of others that the built files carry, with its version and
# its licence texts, installed beside LICENSE (bin/ on Windows, share/doc/qzv on POSIX).
#
#   qzv_notice(NAME <name> VERSION <upstream version> FROM <where it came from> FILES <files...>
#              LICENSE <licence names> TEXTS <copyright or licence files...>)
#
# The texts are read from the copyright files of the Debian packages the build used (the binary
# packages' /usr/share/doc/<package>/copyright, or debian/copyright of the source packages
# scripts/win-thirdparty.sh built), so they are those of the versions in the files. A text that
# cannot be read is named in the file and in QZV_NOTICES_MISSING; scripts/release.sh refuses to
# package a build that has one.
set(QZV_NOTICES_FILE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES)

# The version of an installed Debian package, or "" where there is no such package.
function(qzv_debian_version out package)
  set(v "")
  find_program(QZV_DPKG_QUERY dpkg-query)
  if(QZV_DPKG_QUERY)
    execute_process(COMMAND ${QZV_DPKG_QUERY} -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE v ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(v "")
    endif()
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# The first quoted string of "#define <macro> "..."" in a header, or "".
function(qzv_header_string out header macro)
  set(v "")
  if(EXISTS ${header})
    file(STRINGS ${header} line REGEX "#define[ \t]+${macro}[ \t]+\"")
    string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" v "${line}")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

function(qzv_notice)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;VERSION;FROM;LICENSE" "FILES;TEXTS")
  set_property(GLOBAL APPEND PROPERTY QZV_NOTICES ${arg_NAME})
  foreach(key VERSION FROM LICENSE FILES TEXTS)
    set_property(GLOBAL PROPERTY QZV_NOTICE_${arg_NAME}_${key} "${arg_${key}}")
  endforeach()
endfunction()

function(qzv_write_notices)
  get_property(names GLOBAL PROPERTY QZV_NOTICES)
  if(WIN32)
    set(platform "Windows x64")
  else()
    set(platform "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(head "Third-party software in the QZV reader ${QZV_VERSION} (${platform})\n\n")
  string(APPEND head "The QZV reader itself is under the MIT licence (LICENSE). Its files carry the software\n")
  string(APPEND head "of others listed here, under the licences whose texts follow the list.\n")
  if(NOT WIN32)
    string(APPEND head "The libraries it loads from the system (libturbojpeg, libpng, libavformat, libavcodec,\n")
    string(APPEND head "libavutil, and GStreamer and MLT for their modules) are not part of it; their notices\n")
    string(APPEND head "come with the system's packages of them.\n")
  endif()
  set(body "")
  set(missing "")
  foreach(n ${names})
    foreach(key VERSION FROM LICENSE FILES TEXTS)
      get_property(${key} GLOBAL PROPERTY QZV_NOTICE_${n}_${key})
    endforeach()
    list(JOIN FILES ", " in)
    string(APPEND head "\n  ${n} ${VERSION}\n      from:     ${FROM}\n      in:       ${in}\n      licence:  ${LICENSE}\n")
    foreach(t ${TEXTS})
      get_filename_component(tname ${t} NAME)
      string(APPEND body "\n\n==============================================================================\n")
      string(APPEND body "${n} ${VERSION}: ${tname}\n")
      string(APPEND body "==============================================================================\n\n")
      if(EXISTS ${t})
        file(READ ${t} text)
        string(APPEND body "${text}")
      else()
        string(APPEND body "(missing from this build: ${tname} of ${FROM})\n")
        list(APPEND missing "${n}: ${t}")
      endif()
    endforeach()
  endforeach()
  # Written only when it changes, so that a configure does not make the packages stale.
  set(old "")
  if(EXISTS ${QZV_NOTICES_FILE})
    file(READ ${QZV_NOTICES_FILE} old)
  endif()
  if(NOT old STREQUAL "${head}${body}")
    file(WRITE ${QZV_NOTICES_FILE} "${head}${body}")
  endif()
  set(QZV_NOTICES_MISSING "${missing}" CACHE INTERNAL "Licence texts THIRD-PARTY-NOTICES lacks")
  if(missing)
    message(WARNING "THIRD-PARTY-NOTICES lacks licence texts (no release can be made): ${missing}")
  endif()
endfunction()

# What each build carries. CLI11 is compiled into qzv on every platform.
if(TARGET qzv)
  qzv_header_string(_cli11_version /usr/include/CLI/Version.hpp CLI11_VERSION)
  qzv_debian_version(_cli11_deb libcli11-dev)
  qzv_notice(NAME CLI11 VERSION "${_cli11_version}" FROM "Debian package libcli11-dev ${_cli11_deb}"
             FILES qzv${CMAKE_EXECUTABLE_SUFFIX} LICENSE "BSD-3-Clause"
             TEXTS /usr/share/doc/libcli11-dev/copyright)
endif()

if(WIN32)
  # The libraries scripts/win-thirdparty.sh built from Debian's source packages; each one's stamp
  # file names the source version.
  set(_src ${QZV_THIRDPARTY_PREFIX}/../src)
  function(qzv_stamp_version out name)
    set(v "")
    if(EXISTS ${QZV_THIRDPARTY_PREFIX}/.stamp-${name})
      file(STRINGS ${QZV_THIRDPARTY_PREFIX}/.stamp-${name} v LIMIT_COUNT 1)
      string(REGEX REPLACE " .*" "" v "${v}")
    endif()
    set(${out} "${v}" PARENT_SCOPE)
  endfunction()
  if(TARGET qzv_turbojpeg)
    qzv_stamp_version(_deb libjpeg-turbo)
    set(_in)
    foreach(t QZJPEG_x64 qzv)
      if(TARGET ${t})
        get_target_property(_type ${t} TYPE)
        if(_type STREQUAL "EXECUTABLE")
          list(APPEND _in ${t}.exe)
        else()
          list(APPEND _in ${t}.dll)
        endif()
      endif()
    endforeach()
    qzv_notice(NAME libjpeg-turbo VERSION "${libjpeg-turbo_VERSION}"
               FROM "Debian source package libjpeg-turbo ${_deb}" FILES ${_in}
               LICENSE "IJG, BSD-3-Clause, Zlib" TEXTS ${_src}/libjpeg-turbo/tree/debian/copyright)
  endif()
  if(TARGET qzv_png AND TARGET qzv)
    qzv_stamp_version(_deb libpng)
    qzv_notice(NAME libpng VERSION "${PNG_VERSION_STRING}" FROM "Debian source package libpng1.6 ${_deb}"
               FILES qzv.exe LICENSE "libpng-2.0" TEXTS ${_src}/libpng1.6/tree/debian/copyright)
    qzv_debian_version(_deb libz-mingw-w64-dev)
    qzv_notice(NAME zlib VERSION "${ZLIB_VERSION_STRING}" FROM "Debian package libz-mingw-w64-dev ${_deb}"
               FILES qzv.exe LICENSE "Zlib" TEXTS /usr/share/doc/libz-mingw-w64-dev/copyright)
  endif()
  if(TARGET qzv_libav AND QZV_FFMPEG_DLLS)
    qzv_stamp_version(_deb ffmpeg)
    qzv_header_string(_ffmpeg_version ${QZV_THIRDPARTY_PREFIX}/include/libavutil/ffversion.h FFMPEG_VERSION)
    set(_in)
    foreach(d ${QZV_FFMPEG_DLLS})
      get_filename_component(d ${d} NAME)
      list(APPEND _in ${d})
    endforeach()
    qzv_notice(NAME FFmpeg VERSION "${_ffmpeg_version}"
               FROM "Debian source package ffmpeg ${_deb} (apt-get source ffmpeg=${_deb}), configured as in scripts/win-thirdparty.sh: LGPL parts only"
               FILES ${_in} LICENSE "LGPL-2.1-or-later; qzv.exe loads these DLLs from its folder, and they may be replaced by another build of the same library versions"
               TEXTS ${_src}/ffmpeg/tree/debian/copyright /usr/share/common-licenses/LGPL-2.1)
  endif()
  # -static links the compiler's runtime into every file.
  set(_in QZVReader_x64.dll)
  if(TARGET QZJPEG_x64)
    list(APPEND _in QZJPEG_x64.dll)
  endif()
  if(TARGET qzv)
    list(APPEND _in qzv.exe)
  endif()
  qzv_debian_version(_deb gcc-mingw-w64-x86-64-posix-runtime)
  string(REGEX REPLACE "-.*" "" _gcc_version "${_deb}")
  qzv_notice(NAME "GCC runtime (libgcc, libstdc++)" VERSION "${_gcc_version}"
             FROM "Debian package gcc-mingw-w64-x86-64-posix-runtime ${_deb}" FILES ${_in}
             LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
             TEXTS /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright)
  qzv_debian_version(_deb mingw-w64-x86-64-dev)
  string(REGEX REPLACE "-.*" "" _mingw_version "${_deb}")
  qzv_notice(NAME "mingw-w64 runtime (CRT start-up, winpthreads)" VERSION "${_mingw_version}"
             FROM "Debian package mingw-w64-x86-64-dev ${_deb}" FILES ${_in}
             LICENSE "ZPL-2.1, MIT (winpthreads), public domain"
             TEXTS /usr/share/doc/mingw-w64-x86-64-dev/copyright)
endif()

qzv_write_notices()
