# cmake --install copies built files: a tree built for fewer targets (scripts/demo.sh once built
# only qzv) would stop at the first file that is not there and leave half a prefix. The first
# install step checks every built file the install copies and stops before anything is copied;
# the target 'installable' builds exactly them:
#   cmake --build build --target installable && cmake --install build --prefix P
# Included before any install rule; the targets may be defined later (generator expressions).
set(_qzv_installed_targets QZVReader_x64 QZJPEG_x64 qzv mltqzv gstqzv)
add_custom_target(installable)
set(_qzv_built_files)
foreach(_t ${_qzv_installed_targets})
  list(APPEND _qzv_built_files "$<$<TARGET_EXISTS:${_t}>:$<TARGET_FILE:${_t}>>")
endforeach()
# The man page is made by running the built qzv (tools/CMakeLists.txt), not in a cross build.
list(APPEND _qzv_built_files "$<$<TARGET_EXISTS:qzv_man>:${CMAKE_BINARY_DIR}/share/man/man1/qzv.1>")
list(JOIN _qzv_built_files "\" \"" _qzv_quoted)
install(CODE "
  set(_missing)
  foreach(_f IN ITEMS \"${_qzv_quoted}\")
    if(_f AND NOT EXISTS \"\${_f}\")
      list(APPEND _missing \"\${_f}\")
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing \"\\n  \" _list)
    message(FATAL_ERROR \"not built yet, so nothing is installed:\\n  \${_list}\\n\"
                        \"build them first: cmake --build ${CMAKE_BINARY_DIR} --target installable\")
  endif()")
# Called at the end of the top directory, when every target is known.
function(qzv_installable_dependencies)
  foreach(_t ${_qzv_installed_targets} qzv_man)
    if(TARGET ${_t})
      add_dependencies(installable ${_t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qzv_installable_dependencies)
