# Run by korrin_shader ROUNDING_RTE as: cmake -DSPV=<file> -DDIS=<spirv-dis> -DAS=<spirv-as> -P ...
#
# Declares round-to-nearest-even for 32- and 64-bit float arithmetic in a compiled module
# (OpCapability RoundingModeRTE and OpExecutionMode RoundingModeRTE 32 and 64 on the entry
# point). Vulkan otherwise lets a device round float additions and multiplications toward zero;
# modules whose results must equal the host's bit for bit depend on round to nearest. glslang
# keeps only one execution mode of a kind from GL_EXT_spirv_intrinsics, so the two are written
# into the disassembly here and the module is assembled again.
execute_process(COMMAND ${DIS} --raw-id ${SPV} -o ${SPV}.rte.spvasm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "spirv-dis failed on ${SPV}")
endif()
file(READ ${SPV}.rte.spvasm _text)
string(REGEX MATCH "OpEntryPoint GLCompute (%[0-9]+) " _entry "${_text}")
if(NOT _entry)
  message(FATAL_ERROR "${SPV}: no compute entry point")
endif()
set(_id ${CMAKE_MATCH_1})
string(REGEX REPLACE "OpCapability Shader\n"
       "OpCapability Shader\n               OpCapability RoundingModeRTE\n" _text "${_text}")
string(REGEX REPLACE "(OpExecutionMode ${_id} LocalSize [^\n]*\n)"
       "\\1               OpExecutionMode ${_id} RoundingModeRTE 32\n               OpExecutionMode ${_id} RoundingModeRTE 64\n"
       _text "${_text}")
string(FIND "${_text}" "RoundingModeRTE 64" _found)
if(_found EQUAL -1)
  message(FATAL_ERROR "${SPV}: could not declare the rounding mode")
endif()
file(WRITE ${SPV}.rte.spvasm "${_text}")
execute_process(COMMAND ${AS} --target-env vulkan1.2 ${SPV}.rte.spvasm -o ${SPV} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "spirv-as failed on ${SPV}")
endif()
file(REMOVE ${SPV}.rte.spvasm)
