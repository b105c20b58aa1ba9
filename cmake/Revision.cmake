# The source revision, fixed at configure time, names this build:
# version "1.1.8." + its first eight hex digits.
set(OBLINOR_REVISION "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _result ERROR_QUIET)
  if(_result EQUAL 0 AND _revision MATCHES "^[0-9a-f]+$")
    set(OBLINOR_REVISION "${_revision}")
  endif()
endif()
# The companion library is built from the same tree.
set(QUARNEL_REVISION "${OBLINOR_REVISION}")
string(SUBSTRING "${OBLINOR_REVISION}" 0 8 _short)
set(OBLINOR_VERSION_STRING "${PROJECT_VERSION}.${_short}")
