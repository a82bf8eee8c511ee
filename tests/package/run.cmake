# The installed tree, used as a host would: cmake --install into a prefix (or a tree already
# installed, such as an unpacked package: -DPREFIX=), then the consumer project (find_package(qzv))
# configured, built and run against it, the headers compiled through the pkg-config file, and the
# installed qzv run from its own folder.
#   cmake -DBUILD=<build folder> | -DPREFIX=<installed tree> -DWORK=<scratch folder>
#         -DSOURCE=<consumer source> -DGENERATOR=<generator> -DCXX=<compiler> -P run.cmake
if(NOT DEFINED BUILD AND NOT DEFINED PREFIX)
  message(FATAL_ERROR "run.cmake: -DBUILD= or -DPREFIX= is missing")
endif()
foreach(v WORK SOURCE GENERATOR CXX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run.cmake: -D${v}= is missing")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(DEFINED PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
endif()
# A package keeps its man page compressed.
set(man_page share/man/man1/qzv.1)
if(NOT EXISTS ${prefix}/${man_page} AND EXISTS ${prefix}/${man_page}.gz)
  set(man_page ${man_page}.gz)
endif()

foreach(f bin/qzv lib/qzv/QZVReader_x64.so lib/qzv/QZJPEG_x64.so include/qzv/qzv.h include/qzv/abi.h
          lib/cmake/qzv/qzvConfig.cmake lib/pkgconfig/qzv.pc
          ${man_page} share/bash-completion/completions/qzv)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${prefix}/${f}")
  endif()
endforeach()
# The headers are the contract and its types alone: include/qzv/*.h, no folder below it (no
# platform layer).
file(GLOB_RECURSE headers LIST_DIRECTORIES true RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(h ${headers})
  if(NOT h MATCHES "^qzv(/[a-z]+\\.h)?$")
    message(FATAL_ERROR "installed beside the contract headers: include/${h}")
  endif()
endforeach()

# The contract headers through pkg-config alone (no source folder on the include path).
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(${PKG_CONFIG} --cflags qzv)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(${CXX} ${cflags} -std=c++14 -fsyntax-only -Wall -Wextra -pedantic -Werror ${SOURCE}/headers_only.cpp)

set(qzv ${prefix}/bin/qzv)
# One version everywhere: qzv --version, the .pc file and the CMake package; and qzv names the
# image libraries it was built with.
run(${qzv} --version)
if(NOT out MATCHES "^qzv ([0-9]+\\.[0-9]+\\.[0-9]+)\nbuilt with [^\n]*libjpeg-turbo [0-9][^\n]*libpng [0-9]")
  message(FATAL_ERROR "qzv --version does not give the version and the libraries:\n${out}")
endif()
set(tool_version ${CMAKE_MATCH_1})
run(${PKG_CONFIG} --modversion qzv)
string(STRIP "${out}" pc_version)
include(${prefix}/lib/cmake/qzv/qzvConfigVersion.cmake)
if(NOT pc_version STREQUAL tool_version OR NOT PACKAGE_VERSION STREQUAL tool_version)
  message(FATAL_ERROR "versions differ: qzv ${tool_version}, qzv.pc ${pc_version}, CMake package ${PACKAGE_VERSION}")
endif()
# The man page holds every command's help; the completion offers every command and option.
if(man_page MATCHES "\\.gz$")
  run(gzip -dc ${prefix}/${man_page})
  set(man "${out}")
else()
  file(READ ${prefix}/${man_page} man)
endif()
run(${qzv} --help)
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]* " commands "${out}")
foreach(c ${commands})
  string(STRIP "${c}" c)
  if(NOT man MATCHES "\n\\.SS ${c}\n")
    message(FATAL_ERROR "the man page lacks qzv ${c}")
  endif()
endforeach()
# Its own EXIT STATUS (with check's 3) and EXAMPLES, the range options among them.
foreach(part "\n\\.SH EXIT STATUS\n" "\n\\.B 3\n" "\n\\.SH EXAMPLES\n" "\nqzv export [^\n]*--start ")
  if(NOT man MATCHES "${part}")
    message(FATAL_ERROR "the man page lacks ${part}")
  endif()
endforeach()
run(bash ${SOURCE}/../completion_check.sh ${qzv} ${prefix}/share/bash-completion/completions/qzv)
# The installed qzv finds the installed plug-in by itself, and the plug-in its codec module beside it.
set(sample ${WORK}/sample.qzv)
run(${qzv} plugin)
run(${qzv} make ${sample} --frames 3)
run(${qzv} frame ${sample} --at 0 -o ${WORK}/frame.png)
if(NOT EXISTS ${WORK}/frame.png)
  message(FATAL_ERROR "qzv frame wrote no picture:\n${out}\n${err}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
run(${WORK}/consumer/qzv_consumer ${sample})
message(STATUS "${out}")
if(NOT out MATCHES "reader: QZV\ncheck [^\n]*: 0x00000000\n")
  message(FATAL_ERROR "unexpected consumer output:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
