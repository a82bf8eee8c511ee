# Run by cpack on the staged install tree, before it is packed (CPACK_PRE_BUILD_SCRIPTS of
# cmake/Packaging.cmake).
#   Debian:  the man page compressed (gzip -9n), /usr/share/doc/qzv/copyright (LICENSE and
#            THIRD-PARTY-NOTICES) and changelog.gz in place of the two files.
#   Both:    directories 0755, files 0644 or 0755, every time SOURCE_DATE_EPOCH when it is set.
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
if(NOT IS_DIRECTORY "${stage}")
  message(FATAL_ERROR "PackageStage: no staged tree (${stage})")
endif()

function(must)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "PackageStage: ${cmd} failed (${rc}): ${err}")
  endif()
endfunction()

if(CPACK_QZV_STAGE_PLATFORM STREQUAL "debian")
  set(root ${stage}${CPACK_PACKAGING_INSTALL_PREFIX})
  file(GLOB_RECURSE pages ${root}/${CPACK_QZV_MANDIR}/*.[1-9])
  foreach(p ${pages})
    must(gzip -9nf ${p})
  endforeach()

  # The MLT folders qzv env makes at install time link into the build machine's MLT; the package
  # links the producer into MLT's own folder instead.
  file(GLOB mlt_made ${root}/${CPACK_QZV_MODULEDIR}/mlt/repository ${root}/${CPACK_QZV_MODULEDIR}/mlt/data)
  if(mlt_made)
    file(REMOVE_RECURSE ${mlt_made})
  endif()

  set(doc ${root}/${CPACK_QZV_DOCDIR})
  file(READ ${CPACK_QZV_LICENSE} license)
  file(READ ${CPACK_QZV_NOTICES} notices)
  file(WRITE ${doc}/copyright
       "The QZV reader ${CPACK_QZV_VERSION}\n\nThe QZV reader is under the MIT licence:\n\n${license}\n\n${notices}")
  file(REMOVE ${doc}/LICENSE ${doc}/THIRD-PARTY-NOTICES)

  # A native package's changelog: this version, dated by SOURCE_DATE_EPOCH (the commit's time).
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  execute_process(COMMAND date -u -R -d @${epoch} OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(WRITE ${doc}/changelog
       "qzv (${CPACK_QZV_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${CPACK_QZV_VERSION}; what it brings: CHANGELOG.md of the sources.\n\n"
       " -- ${CPACK_QZV_CONTACT}  ${date}\n")
  must(gzip -9nf ${doc}/changelog)
endif()

must(chmod -R u+rwX,go+rX,go-w ${stage})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  must(find ${stage} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +)
endif()
