# SPDX-License-Identifier: Apache-2.0
# Checks that the folders of SOURCE_DIR/include/quorl and SOURCE_DIR/src
# form the stack of layers LAYERS lists (cmake/layers.txt): every include of
# a library header from a file under one folder names a file of the same
# folder, of a lower layer, or of a folder it is knotted with on its line
# ("a + b"; peers written "a b" never include one another), and no library
# file includes a forwarding header. Fails after printing one line per
# offending include.
#
# Include forms: "quorl/<folder>/..." (public headers), "<folder>/..." (the
# internal headers of src/, relative to src/) and "<name>.hpp" (beside the
# including file).
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

file(STRINGS ${LAYERS} lines)
set(rank 0)
set(forwarders "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^forward (.+)$")
    list(APPEND forwarders ${CMAKE_MATCH_1})
    continue()
  endif()
  math(EXPR rank "${rank} + 1")
  # "a b": peers that never include one another; "a + b": a knot of folders
  # that do.
  if(line MATCHES "\\+")
    set(knot_${rank} TRUE)
    string(REPLACE "+" " " line "${line}")
  endif()
  string(REGEX REPLACE "[ \t]+" ";" folders "${line}")
  foreach(folder IN LISTS folders)
    if(DEFINED layer_of_${folder})
      message(FATAL_ERROR "${LAYERS}: ${folder} is listed twice")
    endif()
    set(layer_of_${folder} ${rank})
  endforeach()
endforeach()

# folder_of(path var): the folder of a file under include/quorl or src, as
# "<folder>", or "" for a file directly under them.
function(folder_of path var)
  if(path MATCHES "^([^/]+)/")
    set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

set(failures "")
foreach(root include/quorl src)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/${root} ${SOURCE_DIR}/${root}/*.hpp ${SOURCE_DIR}/${root}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    folder_of(${file} folder)
    if(folder STREQUAL "" OR (root STREQUAL "include/quorl" AND "quorl/${file}" IN_LIST forwarders))
      continue()
    endif()
    if(NOT DEFINED layer_of_${folder})
      string(APPEND failures "${root}/${file}: its folder ${folder} is in no layer of ${LAYERS}.\n")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${root}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(include IN LISTS includes)
      if(NOT include MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(target ${CMAKE_MATCH_1})
      if(target MATCHES "^quorl/")
        if(target IN_LIST forwarders)
          string(APPEND failures "${root}/${file}: includes the forwarding header ${target}; include the header it forwards to.\n")
          continue()
        endif()
        string(REGEX REPLACE "^quorl/" "" inside "${target}")
        folder_of(${inside} target_folder)
        if(target_folder STREQUAL "")
          set(target_folder "(top level)")
        endif()
      elseif(include MATCHES "\"" AND target MATCHES "/")
        folder_of(${target} target_folder)
      elseif(include MATCHES "\"")
        set(target_folder ${folder})
      else()
        continue()  # a system or third-party header
      endif()
      if(target_folder STREQUAL folder)
        continue()
      endif()
      if(NOT DEFINED layer_of_${target_folder} OR layer_of_${target_folder} GREATER layer_of_${folder})
        string(APPEND failures "${root}/${file}: ${folder} includes ${target} from the higher ${target_folder}.\n")
      elseif(layer_of_${target_folder} EQUAL layer_of_${folder} AND NOT knot_${layer_of_${folder}})
        string(APPEND failures "${root}/${file}: ${folder} includes ${target} from its peer ${target_folder}.\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  # One unwrapped line each (a fatal error's text is rewrapped).
  message(NOTICE "${failures}")
  message(FATAL_ERROR "A folder includes only its own layer and those below it (${LAYERS}): move the "
                      "declaration it needs down, or let the lower layer offer a hook the higher one sets.")
endif()
message(STATUS "Every include follows the layers of ${LAYERS}.")
