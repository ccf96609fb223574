# Run by cmake --install: writes balu_tif.pc for the prefix being installed
# to and installs it. BALU_PC_TEMPLATE and BALU_PC_DESTINATION are set by the
# install rule before this script.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
file(READ "${BALU_PC_TEMPLATE}" pc)
string(REPLACE "@BALU_PC_PREFIX@" "${prefix}" pc "${pc}")
get_filename_component(staging "${BALU_PC_TEMPLATE}" DIRECTORY)
file(WRITE "${staging}/pkgconfig/balu_tif.pc" "${pc}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BALU_PC_DESTINATION}" TYPE FILE
  FILES "${staging}/pkgconfig/balu_tif.pc")
