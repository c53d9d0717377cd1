# Run by cpack once it has packed a .deb or an archive
# (CPACK_POST_BUILD_SCRIPTS, set by cpack_config.cmake): each package
# packed again by repack.py, the same wherever and by whomever it is
# packed.
if(NOT dtmfgen_python)
  message(FATAL_ERROR "python3 not found: it packs the packages again, the same anywhere")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${dtmfgen_python}" "${CMAKE_CURRENT_LIST_DIR}/repack.py" "${package}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
