# Writes the source of the build's identity: the version and the commit checked out when building. It runs
# at every build, not only when CMake configures, so that `quenlet --version` (and the check that an
# installed update was made for this build) names the commit that was built. configure_file leaves an
# unchanged source untouched, so a build at the same commit recompiles and relinks nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../BuildIdentity.cpp -DPROJECT_VERSION=x.y.z [-DBUILD_ID=fixed] -P BuildInfo.cmake
if(BUILD_ID)
  set(QUENLET_BUILD_ID "${BUILD_ID}")
else()
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE _git_head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _git_head)
    set(_git_head "unversioned")
  endif()
  set(QUENLET_BUILD_ID "${PROJECT_VERSION}+${_git_head}")
endif()
configure_file(${SOURCE_DIR}/cmake/BuildIdentity.cpp.in ${OUTPUT} @ONLY)
