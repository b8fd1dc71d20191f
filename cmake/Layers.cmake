# The source tree is four layers that only look down: platform < shared < durivadu < agent.
#
# Each layer is a library of its own with an include root of its own: a generated folder holding one link,
# `<layer>` -> `src/<layer>`. A layer's target sees only its own root and those of the layers it links, so an
# upward `#include "agent/..."` from durivadu finds no such file, and an upward call finds no symbol to link.
# `dev_agent_check_layers` refuses the same edges at configure time with a message that names the line.

set(DEV_AGENT_LAYERS platform shared durivadu agent)
# Targets of the shared library that the sibling services use and the agent's own code never calls.
set(DEV_AGENT_SIBLING_ONLY "shared/db/" "shared/freelancer/")

function(dev_agent_include_root layer out_var)
  set(root ${PROJECT_BINARY_DIR}/include/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# dev_agent_layer(<target> LAYER <layer> SOURCES <files...> DEPS <targets...>)
function(dev_agent_layer target)
  cmake_parse_arguments(ARG "" "LAYER" "SOURCES;DEPS" ${ARGN})
  dev_agent_include_root(${ARG_LAYER} root)
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

function(dev_agent_check_layers)
  set(rank 0)
  set(problems "")
  foreach(layer IN LISTS DEV_AGENT_LAYERS)
    # The layers at this rank and above are forbidden to this layer.
    list(SUBLIST DEV_AGENT_LAYERS ${rank} -1 above)
    list(REMOVE_AT above 0)
    set(forbidden ${above})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.hpp ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
        string(REGEX REPLACE "/.*$" "" top "${included}")
        if(top IN_LIST forbidden)
          list(APPEND problems "  ${file}: ${layer} includes ${included} (layer ${top} is above it)")
        endif()
        if(layer STREQUAL "durivadu" OR layer STREQUAL "agent")
          foreach(sibling IN LISTS DEV_AGENT_SIBLING_ONLY)
            string(FIND "${included}" "${sibling}" at)
            if(at EQUAL 0)
              list(APPEND problems "  ${file}: the agent's own code includes ${included} (for sibling services only)")
            endif()
          endforeach()
        endif()
      endforeach()
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  if(problems)
    list(JOIN problems "\n" text)
    message(FATAL_ERROR "Layers only look down (platform < shared < durivadu < agent):\n${text}")
  endif()
endfunction()
