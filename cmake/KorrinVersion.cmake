# The commit id is fixed at configure time; a tree without git gets twelve zeros.
set(KORRIN_COMMIT "000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _korrin_head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _korrin_git_rc ERROR_QUIET)
  if(_korrin_git_rc EQUAL 0 AND _korrin_head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_korrin_head}" 0 12 KORRIN_COMMIT)
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/core/version.h @ONLY)
