# SPDX-License-Identifier: MIT
# A CPack pre-build script: runs on the staged files of every package before
# they are packed, and does what Debian's dh_strip and dh_compress would do:
# - programs (already stripped by CPACK_STRIP_FILES) lose the .comment and .note
#   sections too;
# - manual pages and changelogs are gzipped with no name or time stamp in the
#   gzip header (gzip -9n); `cmake --install` puts them in place as they are.
find_program(VELMORA_GZIP gzip REQUIRED)
find_program(VELMORA_STRIP strip REQUIRED)
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run_or_fail)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed: ${status}")
    endif()
endfunction()

file(GLOB staged_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root IN LISTS staged_roots)
    if(NOT IS_DIRECTORY "${root}")
        continue()
    endif()
    file(GLOB programs "${root}${prefix}/bin/*" "${root}${prefix}/sbin/*")
    foreach(program IN LISTS programs)
        run_or_fail("${VELMORA_STRIP}" --remove-section=.comment --remove-section=.note "${program}")
    endforeach()
    file(GLOB_RECURSE man_pages "${root}${prefix}/share/man/*.[0-9]")
    file(GLOB changelogs "${root}${prefix}/share/doc/*/changelog")
    foreach(file IN LISTS man_pages changelogs)
        run_or_fail("${VELMORA_GZIP}" -9nf "${file}")
    endforeach()
endforeach()
