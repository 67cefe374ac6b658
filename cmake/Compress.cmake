# vorlanix_compressed(TARGET SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian ships manual pages and
# changelogs (gzip -9n: the best compression, no name or time stamp, so the same bytes on every build),
# made by the target TARGET, which every build makes.
find_program(VORLANIX_GZIP gzip REQUIRED)
function(vorlanix_compressed target source output)
    get_filename_component(name "${output}" NAME_WLE)
    get_filename_component(directory "${output}" DIRECTORY)
    add_custom_command(OUTPUT "${output}"
                       COMMAND ${CMAKE_COMMAND} -E make_directory "${directory}"
                       COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${directory}/${name}"
                       COMMAND "${VORLANIX_GZIP}" -9nf "${directory}/${name}"
                       DEPENDS "${source}"
                       VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
