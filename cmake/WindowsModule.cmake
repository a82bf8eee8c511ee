# The Windows modules as a host and a debugger expect them:
#
#   qzv_windows_module(<target> DESCRIPTION <text>)
#
# gives the module (a DLL or a program) a version resource with the description and the project's
# version (QZV_VERSION, four numbers with the missing ones 0), and with each
# link moves its debug information into <file>.debug beside it: the module itself is stripped of
# its DWARF sections and names the .debug file in a .gnu_debuglink section, where gdb and
# winedbg look for it. Works on targets of any folder (no POST_BUILD step, which CMake allows
# only in the target's own folder).
set(QZV_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
set(QZV_LINK_KEEP_DEBUG ${CMAKE_CURRENT_LIST_DIR}/link-keep-debug.sh)

function(qzv_windows_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION" "")
  if(NOT arg_DESCRIPTION)
    message(FATAL_ERROR "qzv_windows_module(${target}): DESCRIPTION is missing")
  endif()

  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(QZV_RC_FILE_TYPE "VFT_APP")
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  elseif(type STREQUAL "MODULE_LIBRARY")
    set(QZV_RC_FILE_TYPE "VFT_DLL")
    set(suffix ${CMAKE_SHARED_MODULE_SUFFIX})
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(QZV_RC_FILE_TYPE "VFT_DLL")
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
  else()
    message(FATAL_ERROR "qzv_windows_module(${target}): not a module or program (${type})")
  endif()

  # FILEVERSION takes four numbers; missing ones are 0.
  string(REPLACE "." ";" parts "${QZV_VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(SUBLIST parts 0 4 parts)
  string(REPLACE ";" "," QZV_RC_VERSION_NUMBERS "${parts}")
  string(REPLACE ";" "." QZV_RC_VERSION_TEXT "${parts}")
  set(QZV_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(QZV_RC_FILE_NAME "${name}${suffix}")
  set(QZV_RC_INTERNAL_NAME "${name}")
  set(rc ${CMAKE_BINARY_DIR}/winmodule/${target}.rc)
  configure_file(${QZV_VERSION_RC_TEMPLATE} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})

  # The link itself is followed by the objcopy steps (cmake/link-keep-debug.sh), so a module is
  # never left with its debug information, whichever target a build asks for.
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
               /bin/sh ${QZV_LINK_KEEP_DEBUG} ${CMAKE_OBJCOPY})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QZV_LINK_KEEP_DEBUG})
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES $<TARGET_FILE:${target}>.debug)
endfunction()
