# Build step of trajectory_report: the source with its first line naming
# the configured interpreter and its VERSION set to the project's.
#   cmake -DSETTINGS=FILE -DSOURCE=FILE -DOUTPUT=FILE -P make_program.cmake
# SETTINGS sets PYTHON and VERSION.
include("${SETTINGS}")
file(READ "${SOURCE}" text)

set(version_line "\nVERSION = \"[^\"\n]*\"\n")
if(NOT text MATCHES "^#![^\n]*\n" OR NOT text MATCHES "${version_line}")
  message(FATAL_ERROR "${SOURCE} lacks its #! line or its VERSION line")
endif()
string(REGEX REPLACE "^#![^\n]*" "#!${PYTHON}" text "${text}")
string(REGEX REPLACE "${version_line}" "\nVERSION = \"${VERSION}\"\n" text
       "${text}")

# Written aside and renamed, so that an interrupted build leaves no
# half-written program behind.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
