# The installed programs once more, built as KYV_NEXT_VERSION into
# next-version/ under their installed names (kyvcore.exe, ...; the bare
# names are the build's own targets): the programs of the release an update
# installs. Each is its program's own objects and libraries linked with the
# next version's object, so nothing is compiled again. A sanitizer build's
# desktop program carries an interface source of its library
# (cmake/KeepGlDriverLoaded.cpp), which the library brings to the copy too:
# the copy takes that one from the library alone.
function(kyv_next_version_program program)
  get_target_property(libraries ${program} LINK_LIBRARIES)
  add_executable(${program}_next $<FILTER:$<TARGET_OBJECTS:${program}>,EXCLUDE,KeepGlDriverLoaded>)
  target_link_libraries(${program}_next PRIVATE kyv_version_next ${libraries})
  set_target_properties(${program}_next PROPERTIES OUTPUT_NAME ${program} SUFFIX .exe LINKER_LANGUAGE CXX
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/next-version)
endfunction()

foreach(program kyvcore kyv_agent kyvconnect kyvwatchdog kyvupdater)
  kyv_next_version_program(${program})
endforeach()
add_custom_target(kyv_next_version DEPENDS kyvcore_next kyv_agent_next kyvconnect_next kyvwatchdog_next kyvupdater_next)
