# Build rule of the embedded template tree: a generated source that is
# remade whenever a file under assets/ (or the generator) changes.
file(GLOB_RECURSE ZUN_TEMPLATE_ASSETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/assets/*)
set(ZUN_TEMPLATES_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/templates_assets.cpp)
add_custom_command(
  OUTPUT ${ZUN_TEMPLATES_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DASSETS_DIR=${CMAKE_CURRENT_LIST_DIR}/assets -DOUTPUT=${ZUN_TEMPLATES_GENERATED}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${ZUN_TEMPLATE_ASSETS} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding web-server templates"
  VERBATIM)
