# Writes OUTPUT, a header defining OVRIX_BUILD_STAMP as
# "YYYYMMDD-HHMMSS-revision": the date and time of the source's last commit
# and its short revision, so that the same source always gets the same
# stamp. Without git, the time of the build and "unknown". The file is only
# rewritten when the stamp changes, so an unchanged source rebuilds nothing.
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT=<header> -P BuildStamp.cmake
find_package(Git QUIET)
set(when "")
set(revision "")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%cd
                          --date=format-local:%Y%m%d-%H%M%S
                  OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE when_failed)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE revision_failed)
  if(when_failed OR revision_failed)
    set(when "")
    set(revision "")
  endif()
endif()
if(when STREQUAL "")
  string(TIMESTAMP when "%Y%m%d-%H%M%S")
  set(revision "unknown")
endif()
set(content "// Made by the build (cmake/BuildStamp.cmake); do not edit.
#define OVRIX_BUILD_STAMP \"${when}-${revision}\"
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
