# Run after linking a module (cmake -P): moves its debug information into a
# separate file, so the installed module is stripped and small while a
# developer can still symbolise a backtrace.
#   MODULE     the linked module; stripped in place, keeps a debug link
#   DEBUG_DIR  receives <module name>.debug, and .build-id/xx/yyyy.debug
#              pointing to it, where gdb finds it by the module's build id
#   OBJCOPY, READELF  the binutils of the toolchain
foreach(var MODULE DEBUG_DIR OBJCOPY READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "split_debug.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -n "${MODULE}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "split_debug.cmake: ${MODULE} carries no build id (link with -Wl,--build-id)")
endif()
set(id_head "${CMAKE_MATCH_1}")
set(id_tail "${CMAKE_MATCH_2}")

get_filename_component(name "${MODULE}" NAME)
set(debug_file "${DEBUG_DIR}/${name}.debug")
file(MAKE_DIRECTORY "${DEBUG_DIR}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${MODULE}" "${debug_file}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" --strip-unneeded "--add-gnu-debuglink=${debug_file}" "${MODULE}"
                COMMAND_ERROR_IS_FATAL ANY)

# Links of this module's earlier builds point to a file whose build id no longer matches.
file(GLOB old_links "${DEBUG_DIR}/.build-id/*/*.debug")
foreach(link IN LISTS old_links)
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" target)
    if(target STREQUAL "../../${name}.debug")
      file(REMOVE "${link}")
      get_filename_component(link_dir "${link}" DIRECTORY)
      file(GLOB left "${link_dir}/*")
      if(NOT left)
        file(REMOVE_RECURSE "${link_dir}")
      endif()
    endif()
  endif()
endforeach()
# (A rebuild of unchanged objects has the same build id: its link was just removed.)
file(MAKE_DIRECTORY "${DEBUG_DIR}/.build-id/${id_head}")
file(CREATE_LINK "../../${name}.debug" "${DEBUG_DIR}/.build-id/${id_head}/${id_tail}.debug" SYMBOLIC)
