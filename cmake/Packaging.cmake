# Packages made by cpack from a build folder (scripts/release.sh runs it and keeps them in dist/):
#   Linux:   qzv_VERSION_ARCH.deb, everything cmake --install puts under /usr, the dependencies
#            from dpkg-shlibdeps, the man page compressed and the Debian documentation files
#            (cmake/PackageStage.cmake).
#   Windows: qzv-VERSION-win64.zip (the install tree: bin/ with the modules, qzv.exe, its FFmpeg
#            DLLs, README.md, LICENSE, THIRD-PARTY-NOTICES; include/, lib/cmake, lib/pkgconfig) and
#            qzv-VERSION-win64-debug.zip (the .debug files of the three modules).
# Every file's time is SOURCE_DATE_EPOCH when it is set (the commit's time in release.sh), so two
# builds of one commit make the same bytes.
set(CPACK_PACKAGE_NAME qzv)
set(CPACK_PACKAGE_VERSION ${QZV_VERSION})
set(CPACK_PACKAGE_VENDOR "The QZV reader developers")
set(QZV_PACKAGE_CONTACT "The QZV reader developers <qzv@example.org>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${QZV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reader of QZV capture files for video editors, and the qzv tool")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStage.cmake)
set(CPACK_THREADS 1)  # one compressor stream: the same bytes whatever the machine

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified debug)
  set(CPACK_ARCHIVE_UNSPECIFIED_FILE_NAME qzv-${QZV_VERSION}-win64)
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME qzv-${QZV_VERSION}-win64-debug)
  set(CPACK_PACKAGE_FILE_NAME qzv-${QZV_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(QZV_STAGE_PLATFORM windows)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_PACKAGE_DESCRIPTION "The import plug-in through which a video editing host opens QZV capture files
(a 64-bit RIFF-like container of JPEG frames and PCM audio), its JPEG codec
module, the qzv command-line host (info, check, repair, export, remux ...), the
contract headers with a CMake package and a pkg-config file, and the MLT
producer and GStreamer plug-in that open QZV files through the plug-in.")
  set(QZV_STAGE_PLATFORM debian)
endif()

# What the staging script needs to know (it runs inside cpack, without this project's variables).
set(CPACK_QZV_STAGE_PLATFORM ${QZV_STAGE_PLATFORM})
set(CPACK_QZV_VERSION ${QZV_VERSION})
set(CPACK_QZV_CONTACT "${QZV_PACKAGE_CONTACT}")
set(CPACK_QZV_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_QZV_NOTICES ${QZV_NOTICES_FILE})
set(CPACK_QZV_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(CPACK_QZV_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_QZV_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_QZV_MODULEDIR ${QZV_INSTALL_MODULEDIR})
include(CPack)
