# Run by cpack once it has packed an archive (CPACK_POST_BUILD_SCRIPTS,
# set by cpack_config.cmake): every entry given to root, as in the .deb.
if(NOT dtmfgen_python)
  message(FATAL_ERROR "python3 not found: it gives the archive's entries to root")
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${dtmfgen_python}" "${dtmfgen_root_owned}" "${archive}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
