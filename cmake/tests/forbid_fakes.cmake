# Runs the small tree twice: without a fake the configuration passes, with a fake two
# links down it fails naming the fake. Usage: cmake -DMURMEX_TARGETS=... -DWORK=... -P this
foreach(link_fake OFF ON)
  file(REMOVE_RECURSE ${WORK}/${link_fake})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/forbid_fakes -B ${WORK}/${link_fake}
            -DMURMEX_TARGETS=${MURMEX_TARGETS} -DLINK_FAKE=${link_fake}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(link_fake AND (code EQUAL 0 OR NOT err MATCHES "prog_lib links the test fake platform_fake"))
    message(FATAL_ERROR "a linked fake was not refused (exit ${code}):\n${out}\n${err}")
  elseif(NOT link_fake AND NOT code EQUAL 0)
    message(FATAL_ERROR "a tree without fakes was refused (exit ${code}):\n${out}\n${err}")
  endif()
endforeach()
