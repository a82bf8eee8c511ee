# The image libraries: TurboJPEG (the codec module's decoder; the tool's and the tests' encoder),
# libjpeg's own API of the same libjpeg-turbo (the tests' and benchmarks' encoder of pictures with
# restart intervals) and libpng (the tool's PNG writer). Each found library becomes one target,
# qzv_turbojpeg, qzv_jpeglib and qzv_png; where a library is missing its target does not exist, and the parts that need it stop
# the configure unless switched off (codec/, tools/).
#
# Linux: Debian's packages, through pkg-config. Windows (mingw-w64 cross build): static builds of
# Debian's source packages made by scripts/win-thirdparty.sh into QZV_THIRDPARTY_PREFIX, found
# through their CMake packages; the prefix joins CMAKE_FIND_ROOT_PATH, since the toolchain finds
# libraries only below its roots.
set(QZV_THIRDPARTY_PREFIX "" CACHE PATH "Prefix of the cross-built image libraries (Windows build)")

if(CMAKE_CROSSCOMPILING)
  if(QZV_THIRDPARTY_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${QZV_THIRDPARTY_PREFIX})
    list(APPEND CMAKE_PREFIX_PATH ${QZV_THIRDPARTY_PREFIX})
    find_package(libjpeg-turbo CONFIG QUIET)
    if(TARGET libjpeg-turbo::turbojpeg-static)
      add_library(qzv_turbojpeg INTERFACE)
      target_link_libraries(qzv_turbojpeg INTERFACE libjpeg-turbo::turbojpeg-static)
    endif()
    if(TARGET libjpeg-turbo::jpeg-static)
      add_library(qzv_jpeglib INTERFACE)
      target_link_libraries(qzv_jpeglib INTERFACE libjpeg-turbo::jpeg-static)
    endif()
    set(ZLIB_USE_STATIC_LIBS ON)
    find_package(PNG QUIET)
    if(TARGET PNG::PNG)
      add_library(qzv_png INTERFACE)
      target_link_libraries(qzv_png INTERFACE PNG::PNG)
    endif()
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(QZV_PC_TURBOJPEG QUIET IMPORTED_TARGET libturbojpeg)
    pkg_check_modules(QZV_PC_JPEGLIB QUIET IMPORTED_TARGET libjpeg)
    pkg_check_modules(QZV_PC_PNG QUIET IMPORTED_TARGET libpng)
  endif()
  if(QZV_PC_JPEGLIB_FOUND)
    add_library(qzv_jpeglib INTERFACE)
    target_link_libraries(qzv_jpeglib INTERFACE PkgConfig::QZV_PC_JPEGLIB)
  endif()
  if(QZV_PC_TURBOJPEG_FOUND)
    add_library(qzv_turbojpeg INTERFACE)
    target_link_libraries(qzv_turbojpeg INTERFACE PkgConfig::QZV_PC_TURBOJPEG)
  endif()
  if(QZV_PC_PNG_FOUND)
    add_library(qzv_png INTERFACE)
    target_link_libraries(qzv_png INTERFACE PkgConfig::QZV_PC_PNG)
  endif()
endif()

foreach(_lib turbojpeg jpeglib png)
  if(TARGET qzv_${_lib})
    message(STATUS "Image library ${_lib}: found")
  else()
    message(STATUS "Image library ${_lib}: not found")
  endif()
endforeach()
