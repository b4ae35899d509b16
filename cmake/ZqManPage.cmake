# Writes a manual page as installed: the version on its title line set to
# the project's, compressed (gzip -9n, so that the bytes do not depend on
# the time of the build).
#
#   cmake -DIN=page.1 -DOUT=page.1.gz -DVERSION=1.2.3 -P ZqManPage.cmake
file(READ ${IN} text)
string(REGEX REPLACE "(\n?\\.TH [^\n]*\"ddl-discover )[0-9][^\"]*\"" "\\1${VERSION}\"" text
       "${text}")
string(REGEX REPLACE "\\.gz$" "" plain ${OUT})
file(WRITE ${plain} "${text}")
execute_process(COMMAND gzip -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${plain} failed")
endif()
