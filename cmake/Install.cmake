# cmake --install: the plug-in and the codec module (QZV_INSTALL_MODULEDIR), qzv, the contract
# headers (include/qzv, with the platform's qzv/abi.h), a CMake package (find_package(qzv CONFIG))
# and a pkg-config file; LICENSE and THIRD-PARTY-NOTICES (cmake/Notices.cmake) beside qzv.exe on
# Windows, in share/doc/qzv elsewhere.
include(CMakePackageConfigHelpers)

install(TARGETS QZVReader_x64 LIBRARY DESTINATION ${QZV_INSTALL_MODULEDIR} RUNTIME DESTINATION ${QZV_INSTALL_MODULEDIR})
if(TARGET QZJPEG_x64)
  install(TARGETS QZJPEG_x64 LIBRARY DESTINATION ${QZV_INSTALL_MODULEDIR} RUNTIME DESTINATION ${QZV_INSTALL_MODULEDIR})
endif()
if(TARGET qzv)
  install(TARGETS qzv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The contract headers and the platform's variant of the types they are written in, as
# include/qzv/abi.h: a host's include path is P/include alone, and nothing of platform/ is shipped.
set(QZV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/qzv DESTINATION ${QZV_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES include/abi/${QZV_PLATFORM_DIR}/qzv/abi.h DESTINATION ${QZV_INSTALL_INCLUDEDIR}/qzv)

set(QZV_READER_MODULE_FILE QZVReader_x64${CMAKE_SHARED_MODULE_SUFFIX})
set(QZV_JPEG_MODULE_FILE QZJPEG_x64${CMAKE_SHARED_MODULE_SUFFIX})
set(QZV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzv)
set(QZV_PACKAGE_VERSION ${QZV_VERSION})
configure_package_config_file(cmake/qzvConfig.cmake.in ${CMAKE_BINARY_DIR}/package/qzvConfig.cmake
  INSTALL_DESTINATION ${QZV_CMAKE_PACKAGE_DIR}
  PATH_VARS QZV_INSTALL_INCLUDEDIR QZV_INSTALL_MODULEDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/qzvConfigVersion.cmake
  VERSION ${QZV_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/package/qzvConfig.cmake ${CMAKE_BINARY_DIR}/package/qzvConfigVersion.cmake
        DESTINATION ${QZV_CMAKE_PACKAGE_DIR})

# The .pc file finds its prefix from its own place, so that cmake --install --prefix P holds.
file(RELATIVE_PATH QZV_PC_PREFIX_FROM_PCDIR /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
set(QZV_PC_LIBS "")
if(WIN32)
  set(_pc_libs ole32 uuid)
else()
  set(_pc_libs ${CMAKE_DL_LIBS})
endif()
foreach(_lib ${_pc_libs})
  string(APPEND QZV_PC_LIBS " -l${_lib}")
endforeach()
string(STRIP "${QZV_PC_LIBS}" QZV_PC_LIBS)
configure_file(cmake/qzv.pc.in ${CMAKE_BINARY_DIR}/package/qzv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/qzv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(WIN32)
  set(QZV_INSTALL_NOTICEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(QZV_INSTALL_NOTICEDIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES LICENSE ${QZV_NOTICES_FILE} DESTINATION ${QZV_INSTALL_NOTICEDIR})
if(WIN32)
  install(FILES README.md DESTINATION ${QZV_INSTALL_NOTICEDIR})
  if(QZV_FFMPEG_DLLS)
    # qzv.exe's FFmpeg DLLs, beside it.
    install(FILES ${QZV_FFMPEG_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  # The modules' debug files (cmake/WindowsModule.cmake), a component of their own: the debug zip.
  foreach(_t QZVReader_x64 QZJPEG_x64 qzv)
    if(TARGET ${_t})
      install(FILES $<TARGET_FILE:${_t}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endif()

# An install into the prefix a host library lives in (a package's /usr) links the module into the
# host's own folder, where the host finds it without any setting; the module loads the plug-in
# from where its link leads.   qzv_system_module_link(<module file> <installed folder> <host folder>)
function(qzv_system_module_link file folder hostdir)
  install(CODE "
    set(_hostdir \"${hostdir}\")
    if(_hostdir MATCHES \"^\${CMAKE_INSTALL_PREFIX}/\")
      set(_link \"\$ENV{DESTDIR}\${_hostdir}/${file}\")
      file(RELATIVE_PATH _target \"\${_hostdir}\" \"\${CMAKE_INSTALL_PREFIX}/${folder}/${file}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${_hostdir}\")
      message(STATUS \"Installing: \${_link} -> \${_target}\")
      file(CREATE_LINK \"\${_target}\" \"\${_link}\" SYMBOLIC)
    endif()")
endfunction()
if(TARGET gstqzv AND QZV_GST_PLUGINDIR)
  qzv_system_module_link(libgstqzv.so ${QZV_INSTALL_MODULEDIR}/gstreamer ${QZV_GST_PLUGINDIR})
endif()
if(TARGET mltqzv AND QZV_MLT_MODULEDIR)
  qzv_system_module_link(libmltqzv.so ${QZV_INSTALL_MODULEDIR}/mlt ${QZV_MLT_MODULEDIR})
endif()
