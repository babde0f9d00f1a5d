# Makes the folder a Windows program ships in, from the program and the
# Windows dependency prefix (cmake -P, after each build of the program):
#
#   <OUTPUT>/bin/<program>.exe            stripped
#   <OUTPUT>/bin/*.dll                    every DLL of the prefix that the
#                                         program or a plugin needs, found by
#                                         following their imports
#   <OUTPUT>/lib/gstreamer-1.0/*.dll      the GStreamer plugins named in PLUGINS
#   <OUTPUT>/libexec/gstreamer-1.0/gst-plugin-scanner.exe
#                                         the helper GStreamer loads new
#                                         plugins with when it makes its
#                                         registry, so that a plugin that
#                                         crashes cannot take the program along
#
# The layout is the prefix's own: GStreamer finds its plugins in
# lib/gstreamer-1.0 beside the bin folder of its DLL, so the folder runs from
# wherever it is put, with no plugin path or registry of the build machine.
# DLLs that the prefix does not hold are Windows's own.
#
# Variables: PROGRAM (the built .exe), PREFIX (the dependency prefix), OUTPUT,
# PLUGINS (names without the libgst prefix, separated by ";" or ","),
# OBJDUMP and STRIP (the cross toolchain's).
foreach(var PROGRAM PREFIX OUTPUT PLUGINS OBJDUMP STRIP)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "WindowsPackage: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" PLUGINS "${PLUGINS}")

set(plugin_dir "${PREFIX}/lib/gstreamer-1.0")
set(plugins "")
foreach(name IN LISTS PLUGINS)
  set(file "${plugin_dir}/libgst${name}.dll")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "WindowsPackage: the prefix holds no plugin ${name} (${file})")
  endif()
  list(APPEND plugins "${file}")
endforeach()

set(scanner "${PREFIX}/libexec/gstreamer-1.0/gst-plugin-scanner.exe")
if(NOT EXISTS "${scanner}")
  message(FATAL_ERROR "WindowsPackage: the prefix holds no ${scanner}")
endif()

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${OBJDUMP}")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${PROGRAM}" "${scanner}"
  LIBRARIES ${plugins}
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR windows_own
  DIRECTORIES "${PREFIX}/bin")

# A fresh folder each time, so that nothing of an earlier build stays.
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}/bin" "${OUTPUT}/lib/gstreamer-1.0" "${OUTPUT}/libexec/gstreamer-1.0")
get_filename_component(program_name "${PROGRAM}" NAME)
execute_process(COMMAND "${STRIP}" --strip-unneeded -o "${OUTPUT}/bin/${program_name}" "${PROGRAM}"
                COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${found} DESTINATION "${OUTPUT}/bin")
file(COPY ${plugins} DESTINATION "${OUTPUT}/lib/gstreamer-1.0")
file(COPY "${scanner}" DESTINATION "${OUTPUT}/libexec/gstreamer-1.0")
