# Writes the programs' version header at build time:
#   cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DOUTPUT=.../patlink_version.h -P version.cmake
# The version is the project's plus the commit, "1.1.0+g1a2b3c4", with
# "-dirty" where tracked files differ from it, and "1.1.0+unknown" where the
# source is not a git work tree of its own (an export). The commit's time
# becomes PATLINK_SOURCE_DATE_EPOCH, for what the release stamps with a time.
# The header is rewritten only when its text changes, so that an unchanged
# tree rebuilds nothing.

set(commit "")
set(dirty "")
set(epoch 0)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE top RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # An export unpacked inside some other repository is not that repository's commit.
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%h %ct" --abbrev=7
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND head MATCHES "^([0-9a-f]+) ([0-9]+)$")
      set(commit ${CMAKE_MATCH_1})
      set(epoch ${CMAKE_MATCH_2})
      # Tracked files only: build folders and editors' leftovers are no change.
      execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
        WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
      if(failed OR NOT changes STREQUAL "")
        set(dirty "-dirty")
      endif()
    endif()
  endif()
endif()
if(commit)
  set(version "${PROJECT_VERSION}+g${commit}${dirty}")
else()
  set(version "${PROJECT_VERSION}+unknown")
endif()
# SOURCE_DATE_EPOCH given to the build wins, as for every reproducible build.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
endif()

set(text "// Made by cmake/version.cmake at build time.
#pragma once
#define PATLINK_VERSION \"${version}\"
#define PATLINK_SOURCE_DATE_EPOCH ${epoch}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
  message(STATUS "patlink version ${version}")
endif()
