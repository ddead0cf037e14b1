# Desktop integration for Linux: the 32x32 themed icon, from the program's own
# picture; the menu entry, the other icon sizes and the documentation are in data/.
# Include from src/CMakeLists.txt after the program target is defined, with
# MORCELOR_EXE_TARGET holding its name; installing the program itself is
# left to the caller.

if(WIN32 OR APPLE)
  return()
endif()

if(NOT DEFINED MORCELOR_EXE_TARGET OR NOT TARGET "${MORCELOR_EXE_TARGET}")
  message(FATAL_ERROR "install.cmake: MORCELOR_EXE_TARGET must name the program target")
endif()

# The desktop file launches "morcelor"; catch a renamed binary early.
get_target_property(_morcelor_exe_name ${MORCELOR_EXE_TARGET} OUTPUT_NAME)
if(NOT _morcelor_exe_name)
  set(_morcelor_exe_name ${MORCELOR_EXE_TARGET})
endif()
if(NOT _morcelor_exe_name STREQUAL "morcelor")
  message(WARNING "install.cmake: program is named '${_morcelor_exe_name}', "
                  "but the desktop file in data/ runs 'morcelor'")
endif()

include(GNUInstallDirs)

# Icon themes take PNG or SVG, not XPM: convert the hand-drawn picture with
# Qt at build time rather than requiring an image tool.
add_executable(morcelor_xpm2png ${CMAKE_CURRENT_LIST_DIR}/../tools/xpm2png.cpp)
target_link_libraries(morcelor_xpm2png PRIVATE Qt6::Gui)

set(_morcelor_icon_xpm ${CMAKE_CURRENT_LIST_DIR}/images/mainicon.xpm)
set(_morcelor_icon_png ${CMAKE_CURRENT_BINARY_DIR}/morcelor.png)
add_custom_command(
  OUTPUT ${_morcelor_icon_png}
  COMMAND morcelor_xpm2png ${_morcelor_icon_xpm} ${_morcelor_icon_png}
  DEPENDS morcelor_xpm2png ${_morcelor_icon_xpm}
  COMMENT "Converting the application icon to PNG"
  VERBATIM)
add_custom_target(morcelor_icon ALL DEPENDS ${_morcelor_icon_png})
add_dependencies(${MORCELOR_EXE_TARGET} morcelor_icon)

install(FILES ${_morcelor_icon_png}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps COMPONENT data)
