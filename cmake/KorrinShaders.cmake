# Compute shaders carried in the program: a GLSL 4.60 source is compiled by glslc for
# Vulkan 1.2, the SPIR-V is checked by spirv-val, and its words become a uint32_t array in a
# source file generated into the target. One source may give several modules through -D
# switches, each under its own name.
#
#   korrin_shader(<target> <source.comp> NAME <name> [ROUNDING_RTE] [DEFINES NAME[=value] ...])
#
# ROUNDING_RTE declares round-to-nearest-even float arithmetic (32 and 64 bits) in the module;
# a device must report shaderRoundingModeRTEFloat32 and ...Float64 to run it.
#
# gives the header "shaders/<name>.h" declaring `std::span<const uint32_t> kr::shaders::<name>()`.
find_program(KORRIN_GLSLC NAMES glslc HINTS ${Vulkan_GLSLC_EXECUTABLE} REQUIRED)
find_program(KORRIN_SPIRV_VAL NAMES spirv-val REQUIRED)
set(KORRIN_EMBED_SPIRV ${CMAKE_CURRENT_LIST_DIR}/KorrinEmbedSpirv.cmake)
set(KORRIN_SPIRV_RTE ${CMAKE_CURRENT_LIST_DIR}/KorrinSpirvRoundingRte.cmake)

function(korrin_shader target source)
  cmake_parse_arguments(S "ROUNDING_RTE" "NAME" "DEFINES" ${ARGN})
  if(NOT S_NAME MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "korrin_shader: NAME must be a lower-case C++ identifier, got '${S_NAME}'")
  endif()
  get_filename_component(_source ${source} ABSOLUTE)
  set(_dir ${PROJECT_BINARY_DIR}/generated/shaders)
  set(_spv ${_dir}/${S_NAME}.spv)
  set(_defines)
  foreach(_d IN LISTS S_DEFINES)
    list(APPEND _defines -D${_d})
  endforeach()
  set(_rte)
  if(S_ROUNDING_RTE)
    find_program(KORRIN_SPIRV_DIS NAMES spirv-dis REQUIRED)
    find_program(KORRIN_SPIRV_AS NAMES spirv-as REQUIRED)
    set(_rte COMMAND ${CMAKE_COMMAND} -DSPV=${_spv} -DDIS=${KORRIN_SPIRV_DIS} -DAS=${KORRIN_SPIRV_AS}
             -P ${KORRIN_SPIRV_RTE})
  endif()
  file(RELATIVE_PATH _shown ${PROJECT_SOURCE_DIR} ${_source})
  add_custom_command(
    OUTPUT ${_spv} ${_dir}/${S_NAME}.h ${_dir}/${S_NAME}.cpp
    COMMAND ${KORRIN_GLSLC} --target-env=vulkan1.2 -std=460 -fshader-stage=comp -Werror ${_defines}
            -MD -MF ${_spv}.d -o ${_spv} ${_source}
    ${_rte}
    COMMAND ${KORRIN_SPIRV_VAL} --target-env vulkan1.2 ${_spv}
    COMMAND ${CMAKE_COMMAND} -DSPV=${_spv} -DNAME=${S_NAME} -DFROM=${_shown} -DDIR=${_dir}
            -P ${KORRIN_EMBED_SPIRV}
    DEPENDS ${_source} ${KORRIN_EMBED_SPIRV} ${KORRIN_SPIRV_RTE}
    DEPFILE ${_spv}.d
    COMMENT "Compiling shader ${S_NAME} from ${_shown}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/${S_NAME}.h ${_dir}/${S_NAME}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
endfunction()
