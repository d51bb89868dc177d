# The locales the tests switch to, built once into FOLDER before any test runs
# (the ctest fixture test_locales): cs_CZ.UTF-8 for the decimal comma, ps_AF.UTF-8
# for a decimal separator of more than one byte. Each is built by localedef in a
# folder of its own and renamed into place, so that a test sees no locale or a
# whole one (tests/test_support.h, TestLocale, reads them the same way).
#   cmake -DFOLDER=DIR -P test_locales.cmake
# Where one cannot be built (no localedef, no sources of the package locales)
# the tests that need it skip; with FOREST_REQUIRE_LOCALES=1 (as in CI) this
# fails instead, and so do those tests.
if(NOT FOLDER)
  message(FATAL_ERROR "usage: cmake -DFOLDER=DIR -P test_locales.cmake")
endif()
file(MAKE_DIRECTORY "${FOLDER}")
set(missing)
foreach(name cs_CZ ps_AF)
  set(target "${FOLDER}/${name}.UTF-8")
  if(EXISTS "${target}/LC_NUMERIC")
    continue()
  endif()
  string(RANDOM LENGTH 8 tag)
  set(work "${FOLDER}/.${name}.UTF-8.${tag}")
  file(REMOVE_RECURSE "${work}")
  # localedef warns with a non-zero status on some sources and still writes the locale.
  execute_process(COMMAND localedef -i ${name} -f UTF-8 "${work}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  # A rename never replaces a folder that holds files: the first whole copy wins.
  if(EXISTS "${work}/LC_NUMERIC")
    file(RENAME "${work}" "${target}" RESULT renamed)
  endif()
  file(REMOVE_RECURSE "${work}")
  if(EXISTS "${target}/LC_NUMERIC")
    message(STATUS "${target}")
  else()
    string(STRIP "${errors}" errors)
    list(APPEND missing "${name}.UTF-8 (localedef: ${status} ${errors})")
  endif()
endforeach()
if(missing)
  list(JOIN missing "; " missing)
  if("$ENV{FOREST_REQUIRE_LOCALES}" STREQUAL "1")
    message(FATAL_ERROR "the test locales cannot be built into ${FOLDER}: ${missing}; "
                        "FOREST_REQUIRE_LOCALES=1 requires them (install the package locales)")
  endif()
  message(STATUS "the tests that need these locales will skip: ${missing}")
endif()
