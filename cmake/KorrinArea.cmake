# One static library per area of src/; every .cpp of the folder (not sub-folders) belongs to it.
# A sub-folder holding sources is an area of its own one floor up (src/meshmaps/job gives
# korrin_meshmaps_job): it has its own CMakeLists.txt calling korrin_area, added by its
# parent's, so that no source is left out of every library unnoticed.
function(korrin_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;INCLUDES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  foreach(_source IN LISTS _nested)
    get_filename_component(_folder ${_source} DIRECTORY)
    if(NOT EXISTS ${_folder}/CMakeLists.txt)
      file(RELATIVE_PATH _shown ${PROJECT_SOURCE_DIR} ${_folder})
      message(FATAL_ERROR "korrin_area(${name}): ${_shown} holds sources but no CMakeLists.txt of its own")
    endif()
  endforeach()
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(_sources)
    add_library(korrin_${name} STATIC ${_sources})
    set(_vis PUBLIC)
  else()
    add_library(korrin_${name} INTERFACE)
    set(_vis INTERFACE)
  endif()
  target_include_directories(korrin_${name} ${_vis} ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated ${A_INCLUDES})
  target_link_libraries(korrin_${name} ${_vis} ${A_DEPS} ${A_LIBS})
endfunction()

# One GoogleTest executable per test source file, so that a broken file in one suite
# never stops another suite from building. Files of tests/support are shared by all.
# Each file is one ctest test `<area>.<stem>` with a time limit of 600 s, except the files named
# in EACH_TEST: their TESTs run `korrin serve` or the commands through whole jobs, many times
# over. On a machine busy with work of normal priority the service, below normal priority, gets
# a small share of the processors: pinned to two of them beside eight busy processes (ctest
# -j 2), a TEST that takes 44 s alone took 46 minutes, and a file's TESTs added up past any
# limit for the file. The files of long GPU bakes on lavapipe, a CPU device, are named too
# (there they took from 7 to 8.5 of their 10 minutes), and the level-of-detail tables: each row
# simplifies meshes of up to a million triangles twice over (meshoptimizer's own answer is its
# truth), and there the file ran past its ten minutes. Each of their TESTs is a ctest test of its own,
# `<area>.<stem>.<Suite>.<Name>` (a value-parameterised one `<Prefix>/<Suite>.<Name>/<param>`,
# named by its own name generator rather than by the printed value), whose limit of two hours
# only catches a hang; `ctest -R <area>.<stem>` still runs them all.
include(GoogleTest)
function(korrin_tests area)
  cmake_parse_arguments(T "" "" "DEPS;EACH_TEST" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_stems "")
  foreach(_src ${_tests})
    get_filename_component(_stem ${_src} NAME_WE)
    list(APPEND _stems ${_stem})
    set(_target test_${area}_${_stem})
    string(REGEX REPLACE "_test$" "" _target ${_target})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE korrin_test_support ${T_DEPS} GTest::gtest_main)
    target_compile_definitions(${_target} PRIVATE KORRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(_stem IN_LIST T_EACH_TEST)
      gtest_discover_tests(${_target} TEST_PREFIX ${area}.${_stem}. DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                           PROPERTIES TIMEOUT 7200)
      set_property(GLOBAL PROPERTY korrin_each_test_${area}.${_stem} ${_target})
    else()
      add_test(NAME ${area}.${_stem} COMMAND ${_target})
      set_tests_properties(${area}.${_stem} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
  foreach(_stem IN LISTS T_EACH_TEST)
    if(NOT _stem IN_LIST _stems)
      message(FATAL_ERROR "korrin_tests(${area}): EACH_TEST names ${_stem}, which has no ${_stem}.cpp")
    endif()
  endforeach()
endfunction()

# Tests that need a Vulkan device. The only one here and in CI is Mesa's lavapipe, a CPU
# device: these tests see its ICD file alone and, unless CPU_DEVICE_REFUSED, the switch that
# lets korrin use a CPU device. They carry the label "gpu" (ctest -L gpu, or -LE gpu to skip).
set(KORRIN_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.json CACHE FILEPATH "Vulkan ICD file of the GPU tests")
function(korrin_vulkan_tests)
  cmake_parse_arguments(V "CPU_DEVICE_REFUSED" "" "TESTS;ENVIRONMENT" ${ARGN})
  set(_env VK_ICD_FILENAMES=${KORRIN_LAVAPIPE_ICD} ${V_ENVIRONMENT})
  if(NOT V_CPU_DEVICE_REFUSED)
    list(APPEND _env KORRIN_VK_ALLOW_CPU_DEVICE=1)
  endif()
  foreach(_test IN LISTS V_TESTS)
    get_property(_target GLOBAL PROPERTY korrin_each_test_${_test})
    if(_target)
      # Its TESTs are known only once the executable has listed them, in the ctest script that
      # gtest_discover_tests includes (and that sets <target>_TESTS): the properties go into a
      # script of their own, included after it.
      set(_script ${CMAKE_CURRENT_BINARY_DIR}/${_target}_vulkan.cmake)
      file(WRITE ${_script} "if(${_target}_TESTS)\n"
        "  set_tests_properties(\${${_target}_TESTS} PROPERTIES LABELS gpu ENVIRONMENT [==[${_env}]==])\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
    else()
      set_tests_properties(${_test} PROPERTIES LABELS gpu ENVIRONMENT "${_env}")
    endif()
  endforeach()
endfunction()
