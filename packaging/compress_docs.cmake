# A CPack pre-build script: runs on the staged files of every package before
# they are packed. Debian wants manual pages and changelogs gzipped, with no name
# or time stamp in the gzip header (gzip -9n), while `cmake --install` puts them
# in place as they are in the source.
find_program(VELMORA_GZIP gzip REQUIRED)
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB staged_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root IN LISTS staged_roots)
    if(NOT IS_DIRECTORY "${root}")
        continue()
    endif()
    file(GLOB_RECURSE man_pages "${root}${prefix}/share/man/*.[0-9]")
    file(GLOB changelogs "${root}${prefix}/share/doc/*/changelog")
    foreach(file IN LISTS man_pages changelogs)
        execute_process(COMMAND "${VELMORA_GZIP}" -9nf "${file}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "gzip ${file} failed: ${status}")
        endif()
    endforeach()
endforeach()
