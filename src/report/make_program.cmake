# Build step of trajectory_report: the source with its first line naming
# the configured interpreter, its VERSION set to the project's and its
# MODULES to where its package is, relative to the program; and a symbolic
# link to it.
#   cmake -DSETTINGS=FILE -DSOURCE=FILE -DOUTPUT=FILE -DLINK=FILE
#         -P make_program.cmake
# SETTINGS sets PYTHON, VERSION and MODULES.
include("${SETTINGS}")
file(READ "${SOURCE}" text)

set(version_line "\nVERSION = \"[^\"\n]*\"\n")
set(modules_line "\nMODULES = \"[^\"\n]*\"\n")
if(NOT text MATCHES "^#![^\n]*\n" OR NOT text MATCHES "${version_line}"
   OR NOT text MATCHES "${modules_line}")
  message(FATAL_ERROR
    "${SOURCE} lacks its #! line, its VERSION line or its MODULES line")
endif()
string(REGEX REPLACE "^#![^\n]*" "#!${PYTHON}" text "${text}")
string(REGEX REPLACE "${version_line}" "\nVERSION = \"${VERSION}\"\n" text
       "${text}")
string(REGEX REPLACE "${modules_line}" "\nMODULES = \"${MODULES}\"\n" text
       "${text}")

# Written aside and renamed, so that an interrupted build leaves no
# half-written program behind.
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
get_filename_component(link_directory "${LINK}" DIRECTORY)
file(RELATIVE_PATH target "${link_directory}" "${OUTPUT}")
file(REMOVE "${LINK}.tmp")
file(CREATE_LINK "${target}" "${LINK}.tmp" SYMBOLIC)
file(RENAME "${LINK}.tmp" "${LINK}")
