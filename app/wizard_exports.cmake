# What orvex-patch exports for its wizard module: the symbols of the
# program's own libraries that the module uses (undefined in it) or defines
# as well (inline functions, templates, type information), so that the
# module binds to the program's one copy of each.
#   cmake -DMODULE=... -DARCHIVES=a;b -DLIST=... -DOPTIONS=... -P wizard_exports.cmake
# LIST: the linker's dynamic list. OPTIONS: linker options that pull the
# used symbols out of the libraries even where the program itself does not
# call them, and name the list.
find_program(NM nm REQUIRED)

execute_process(COMMAND ${NM} --defined-only --format=posix ${ARCHIVES}
                OUTPUT_VARIABLE _archives RESULT_VARIABLE _code ERROR_QUIET)
if(NOT _code EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVES}")
endif()
string(REGEX MATCHALL "\n[^ \n]+ [A-TV-Zu] " _defined "\n${_archives}")
foreach(_line IN LISTS _defined)
  string(REGEX REPLACE "^\n([^ ]+) .*" "\\1" _name "${_line}")
  set("_ours_${_name}" 1)
endforeach()

execute_process(COMMAND ${NM} -D --format=posix ${MODULE} OUTPUT_VARIABLE _module
                RESULT_VARIABLE _code)
if(NOT _code EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "\n[^ \n]+ [UWVu] " _candidates "\n${_module}")
set(_list "{\n")
set(_options "")
foreach(_line IN LISTS _candidates)
  string(REGEX REPLACE "^\n([^ ]+) (.).*" "\\1;\\2" _entry "${_line}")
  list(GET _entry 0 _name)
  list(GET _entry 1 _type)
  string(REGEX REPLACE "@.*" "" _name "${_name}")
  if(NOT DEFINED "_ours_${_name}")
    continue()
  endif()
  string(APPEND _list "  ${_name};\n")
  if(_type STREQUAL "U")
    string(APPEND _options "--undefined=${_name}\n")
  endif()
endforeach()
string(APPEND _list "};\n")
string(APPEND _options "--dynamic-list=${LIST}\n")

# Written only when changed, so that the program is relinked only then.
file(WRITE ${LIST}.new "${_list}")
file(WRITE ${OPTIONS}.new "${_options}")
file(COPY_FILE ${LIST}.new ${LIST} ONLY_IF_DIFFERENT)
file(COPY_FILE ${OPTIONS}.new ${OPTIONS} ONLY_IF_DIFFERENT)
file(REMOVE ${LIST}.new ${OPTIONS}.new)
